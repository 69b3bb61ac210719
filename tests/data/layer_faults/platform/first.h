#pragma once
#include "platform/second.h"
