// A platform header that shows the system to every layer above.
#include <sys/stat.h>
