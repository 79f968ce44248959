// A test executable is made of the test objects it links; CMake wants one
// source of its own.
