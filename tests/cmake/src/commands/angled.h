#pragma once
// An upward include in the angle form.
#include <ui/tray.h>
