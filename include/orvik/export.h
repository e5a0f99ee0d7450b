// Symbol visibility of the exported API.
#pragma once

#define ORVIK_EXPORT __attribute__((visibility("default")))
