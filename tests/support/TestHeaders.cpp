// The translation unit that compiles the test programs' shared headers
// (miramend_test_headers in tests/CMakeLists.txt); it has no code of its own.
