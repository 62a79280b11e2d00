# Sourced by the benches that time a run of the bootstrapper with its
# progress window. The Xvfb of scripts/wine-env.sh has no window manager, and
# without one Wine's X11 driver spends about 2 s in DestroyWindow waiting for
# the window to be withdrawn: a cost of this setup that no desktop has, and
# that would hide the bootstrapper's own time. The benches run without a
# display, as the headless tests do; both sides of each ratio alike.
unset DISPLAY
