#pragma once

#include <cstdint>
#include <span>

/// Fills out from the kernel's random source; returns 0 or an errno value.
int FillRandom(std::span<std::uint8_t> out);
