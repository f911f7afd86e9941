# Sourced by the build scripts (with $root set to the source tree): the
# build date the banner shows is the last commit's, so that building the
# same sources again gives the same binaries, and the Linux and Windows
# builds of one commit show the same banner whatever day they are built.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
