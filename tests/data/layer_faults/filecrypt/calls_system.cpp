// A file above the platform that calls the system itself; the standard library and the
// intrinsics are its to use.
#include <fcntl.h>
#include <immintrin.h>

#include <vector>
