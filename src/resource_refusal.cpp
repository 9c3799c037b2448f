/*
 * Rethrows the exception being handled so that the catch clauses can sort it by type; with none
 * being handled, the bare throw calls std::terminate.
 */
#include "resource_refusal.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

std::optional<ServiceError> ResourceRefusalOfCurrentException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ServiceError{ServiceFailure::kNoResource, ENOMEM, {}};
  } catch (const std::length_error&) {
    return ServiceError{ServiceFailure::kNoResource, ENOMEM, {}};
  } catch (const std::system_error& e) {
    return ServiceError{ServiceFailure::kNoResource, e.code().value(), {}};
  } catch (...) {
    return std::nullopt;
  }
}
