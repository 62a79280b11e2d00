/*
 * Refuses a channel release whose expiry lies too far in the past, and writes that expiry as a UTC
 * date and time by integer arithmetic alone.
 */
#include "release/channel_expiry.h"

#include <cstdio>

#include "base/error.h"

namespace ulvenor::boot {

namespace {

struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01, counted in
// 400-year eras of 146097 days that start on a 1 March.
CivilDate civilFromDays(std::uint64_t days) {
  const std::uint64_t shifted = days + 719468;  // days from 0000-03-01
  const std::uint64_t era = shifted / 146097;
  const std::uint64_t dayOfEra = shifted % 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives whole years. 1970-01-01
  // has dayOfEra 135080, which gives (135080 - 92 + 3 - 0) / 365 = 369; with era 4 that is 1969,
  // as years here start in March.
  const std::uint64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March span 153 days. Day 306 gives month 10 and day 1: January, of the next
  // civil year.
  const std::uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const auto day = static_cast<unsigned>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string formatUtcTime(std::uint64_t seconds) {
  const CivilDate date = civilFromDays(seconds / 86400);
  const std::uint64_t secondOfDay = seconds % 86400;
  char text[64];
  std::snprintf(text, sizeof text, "%04llu-%02u-%02u %02u:%02u:%02u", static_cast<unsigned long long>(date.year),
                date.month, date.day, static_cast<unsigned>(secondOfDay / 3600),
                static_cast<unsigned>(secondOfDay / 60 % 60), static_cast<unsigned>(secondOfDay % 60));
  return text;
}

void checkNotExpired(const ChannelRelease& release, std::uint64_t now) {
  if (!release.expires) return;
  const std::uint64_t expires = *release.expires;
  // The first test keeps the unsigned difference from wrapping, and adding the skew to a huge
  // expiry instead could overflow. Exactly 86400 seconds late still passes.
  if (now > expires && now - expires > kExpiryClockSkewSeconds) {
    throw Error("release channel file for " + release.channel + " expired on " + formatUtcTime(expires) + " UTC");
  }
}

}  // namespace ulvenor::boot
