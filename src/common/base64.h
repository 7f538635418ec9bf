#pragma once
// The framework's Base64 encoder serves the application as well.

#include "core/base64.h"
