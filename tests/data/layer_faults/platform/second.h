#pragma once
#include "platform/first.h"
