#pragma once
// The web application's asset table, generated from web/dist when the program is built
// (library veko_assets).

#include "scheme/assets.h"

const veko::fw::AssetTable& veko_builtin_assets();
