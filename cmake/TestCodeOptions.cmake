# Code that only serves the tests (the test programs, the unit simulator,
# fwpack) needs no optimiser and no debug information in a build that
# exists to run the suite: the code under test keeps the build type's flags.
# Included at the top of those folders; off unless the build asks for it.
if(MIRAMEND_QUICK_TEST_CODE)
  add_compile_options(-O1 -g0)
endif()
