# Sourced after lib/job.sh by the demo steps that stream through apo-host:
# sets $host, the sample WAV $sample (the music the build writes) and the sample platform configuration
# $platform_configuration; apo_host_install installs the built processing
# object and effect plug-ins with that configuration and registers them, any
# further arguments passed on to apo-host.
host="$build/tools/apo-host/apo-host"
sample="$build/samples/music-48k-stereo.wav"
platform_configuration="$src/samples/platform-configuration/platform-configuration.xml"

apo_host_install() {
  "$host" --install-built --install-platform-configuration "$platform_configuration" --register "$@"
}
