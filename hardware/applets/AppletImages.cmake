# The applet images sent to AT91 units: <id> <file> <size>.
# Real images come from MIRAMEND_DEVICE_IMAGES_DIR; without it the build
# generates stand-ins of the same sizes (cmake/DeviceImages.cmake).
set(MIRAMEND_APPLET_IMAGES
  sam9g20-norflash                applet-norflash-sam9g20.bin                  15760
  sama5d3-serialflash             applet-serialflash-sama5d3.bin               37768
  sama5d3-reset                   applet-reset-sama5d3.bin                     12900
  sama5d2-lowlevel                applet-lowlevel-sama5d2.bin                  18856
  sama5d2-internalrc              applet-internalrc-sama5d2.bin                18216
  sama5d2-bootconfig              applet-bootconfig-sama5d2.bin                21032
  sama5d2-serialflash             applet-serialflash-sama5d2.bin               42440
  sama5d2-reset                   applet-reset-sama5d2.bin                     13608
  sama5d2-secure-new-lowlevel     applet-lowlevel-sama5d2-secure-new.cip       16704
  sama5d2-secure-new-internalrc   applet-internalrc-sama5d2-secure-new.cip     15744
  sama5d2-secure-new-bootconfig   applet-bootconfig-sama5d2-secure-new.cip     18624
  sama5d2-secure-new-serialflash  applet-serialflash-sama5d2-secure-new.cip    37792
  sama5d2-secure-new-reset        applet-reset-sama5d2-secure-new.cip          11904
  sama5d2-secure-old-lowlevel     applet-lowlevel-sama5d2-secure-old.cip       16704
  sama5d2-secure-old-internalrc   applet-internalrc-sama5d2-secure-old.cip     15744
  sama5d2-secure-old-bootconfig   applet-bootconfig-sama5d2-secure-old.cip     18624
  sama5d2-secure-old-serialflash  applet-serialflash-sama5d2-secure-old.cip    37792
  sama5d2-secure-old-reset        applet-reset-sama5d2-secure-old.cip          11904
)
