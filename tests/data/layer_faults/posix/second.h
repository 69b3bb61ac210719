#pragma once
#include "posix/first.h"
