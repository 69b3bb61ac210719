// A system source of the platform: the one place a system header belongs.
#include "platform/leaky.h"

#include <unistd.h>
