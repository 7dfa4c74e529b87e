#pragma once
// A higher module that uses lower ones: allowed.
#include "link/dispatch.h"
#include "typing/worker.h"
#include <string>
