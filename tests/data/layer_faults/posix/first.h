#pragma once
#include "posix/second.h"
