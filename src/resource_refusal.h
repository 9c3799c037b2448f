#pragma once
// Which exceptions say that a resource could not be had, and the refusal
// each stands for. One answer for every place that catches them: the
// programs' run (exception_policy.h), the unseal helper and the library's
// calls, so a shortage is the same kNoResource refusal wherever it is met.

#include <optional>

#include "failure.h"

/// Inside a catch block: the kNoResource refusal for the exception being
/// handled when it says a resource could not be had (memory: std::bad_alloc,
/// or std::length_error, a container asked for more than it can hold; a
/// thread or lock: std::system_error, with its code); empty for any other.
std::optional<ServiceError> ResourceRefusalOfCurrentException() noexcept;
