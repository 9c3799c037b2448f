#include "library_context_posix.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "key_location_posix.h"
#include "named_secrets_posix.h"
#include "service_core_posix.h"

// Every open context, for the fork handlers. The list is intrusive, so that
// opening and closing allocate nothing under the lock.
struct ContextRegistry {
  static std::mutex mutex;
  static pwp_context* first;
  // Bumped in each child: a context whose cache belongs to another
  // generation drops it at its next call.
  static std::atomic<unsigned> generation;

  static void Add(pwp_context* context) {
    std::lock_guard lock(mutex);
    context->next_ = first;
    if (first != nullptr) first->previous_ = context;
    first = context;
  }

  static void Remove(pwp_context* context) {
    std::lock_guard lock(mutex);
    if (context->previous_ != nullptr) context->previous_->next_ = context->next_;
    else first = context->next_;
    if (context->next_ != nullptr) context->next_->previous_ = context->previous_;
  }

  // Before fork: the registry, then each context; no thread holds one
  // across work that could wait on the forking thread.
  static void Prepare() noexcept {
    mutex.lock();
    for (pwp_context* c = first; c != nullptr; c = c->next_) c->mutex_.lock();
  }

  static void Parent() noexcept {
    for (pwp_context* c = first; c != nullptr; c = c->next_) c->mutex_.unlock();
    mutex.unlock();
  }

  // The child has only the forking thread, which holds every lock.
  static void Child() noexcept {
    generation.fetch_add(1, std::memory_order_relaxed);
    Parent();
  }

  static void RegisterForkHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (const int e = ::pthread_atfork(Prepare, Parent, Child); e != 0)
        throw std::system_error(e, std::generic_category());
    });
  }
};

std::mutex ContextRegistry::mutex;
pwp_context* ContextRegistry::first = nullptr;
std::atomic<unsigned> ContextRegistry::generation{0};

Result<std::unique_ptr<pwp_context>, ServiceError> pwp_context::Open() {
  ContextRegistry::RegisterForkHandlers();
  std::unique_ptr<pwp_context> context(
      new pwp_context(::geteuid(), ReadServiceEnvironment(), ReadLanguageChoice()));
  ContextRegistry::Add(context.get());
  return context;
}

pwp_context::pwp_context(uid_t user, ServiceEnvironment environment, LanguageChoice language)
    : user_(user),
      environment_(std::move(environment)),
      language_(language),
      generation_(ContextRegistry::generation.load(std::memory_order_relaxed)) {}

pwp_context::~pwp_context() { ContextRegistry::Remove(this); }

bool pwp_context::UserChanged() const noexcept { return ::geteuid() != user_; }

pwp_context::Forked pwp_context::TakeIfForked() {
  Forked dropped;
  const unsigned now = ContextRegistry::generation.load(std::memory_order_relaxed);
  if (generation_ != now) {
    dropped.cache.swap(cache_);
    dropped.held.swap(held_);
    dropped.records.swap(records_);
    generation_ = now;
  }
  return dropped;
}

pwp_context::Key pwp_context::Cached(const Guid& guid) {
  Forked dropped;  // released after the lock, into the arena
  Key found;
  {
    std::lock_guard lock(mutex_);
    dropped = TakeIfForked();
    for (const Key& key : cache_)
      if (key->guid == guid) found = key;
  }
  return found;
}

pwp_context::Held pwp_context::HeldStore() {
  Forked dropped;
  std::lock_guard lock(mutex_);
  dropped = TakeIfForked();
  return held_;
}

std::shared_ptr<const RecordSnapshot> pwp_context::Records() {
  Forked dropped;
  std::lock_guard lock(mutex_);
  dropped = TakeIfForked();
  return records_;
}

void pwp_context::KeepRecords(std::shared_ptr<const RecordSnapshot> records) {
  std::lock_guard lock(mutex_);
  records_.swap(records);  // the ones let go are released after the lock
}

void pwp_context::HoldStore(Held held) {
  std::lock_guard lock(mutex_);
  held_.swap(held);  // the one let go is closed after the lock
}

Result<Guid, ServiceError> pwp_context::PreferredGuid(const LocatedKeys& located) {
  const KeyStore* store = located.store();
  // A credential is read as every run reads it: nothing changes it.
  if (store == nullptr) return located.source().PreferredGuid();
  Held held = HeldStore();
  if (held && held->folder == store->Place().path && held->StillHolds(user_)) return held->guid;
  auto reached = store->HoldPreferred(held.get());
  if (!reached) {
    HoldStore(nullptr);  // what was held says nothing after a refusal
    return std::move(reached).error();
  }
  Held now = std::make_shared<const HeldPreferred>(std::move(reached).value());
  const Guid guid = now->guid;
  HoldStore(std::move(now));
  return guid;
}

void pwp_context::Remember(Key key) {
  std::lock_guard lock(mutex_);
  for (const Key& known : cache_)
    if (known->guid == key->guid) return;  // another thread was first; key goes after the lock
  cache_.push_back(std::move(key));
}

Result<pwp_context::Key, ServiceError> pwp_context::KeyFor(const Guid& guid,
                                                            const LocatedKeys* located) {
  if (Key key = Cached(guid)) return key;
  std::optional<LocatedKeys> here;
  if (located == nullptr) {
    auto found = LocateKeys(environment_);
    if (!found) return std::move(found).error();
    here.emplace(std::move(found).value());
    located = &*here;
  }
  auto loaded = located->source().KeyByGuid(guid);
  if (!loaded) return std::move(loaded).error();
  Key key = std::make_shared<const MasterKey>(std::move(loaded).value());
  Remember(key);
  return key;
}

Result<SecureBytes, ServiceError> pwp_context::Protect(std::span<const std::uint8_t> data,
                                                       std::u16string_view description,
                                                       std::span<const std::uint8_t> entropy) {
  if (data.data() == nullptr) return NullDataRefusal(EINVAL);
  // The store is looked at on every call, as every run of the programs
  // looks at it: its safety, and which key Preferred names now; through
  // the held store where nothing changed since the last call.
  auto located = LocateKeys(environment_);
  if (!located) return std::move(located).error();
  auto guid = PreferredGuid(located.value());
  if (!guid) return std::move(guid).error();
  auto key = KeyFor(guid.value(), &located.value());
  if (!key) return std::move(key).error();
  return ProtectWithKey(*key.value(), data, description, entropy);
}

Result<UnprotectedData, ServiceError> pwp_context::Unprotect(
    std::span<const std::uint8_t> blob, std::span<const std::uint8_t> entropy) {
  auto view = ViewBlob(blob);
  if (!view) return std::move(view).error();
  auto key = KeyFor(view.value().masterKeyGuid, nullptr);
  if (!key) return std::move(key).error();
  return UnprotectWithKey(view.value(), *key.value(), entropy);
}

Result<bool, ServiceError> pwp_context::NamesRetiredKey(std::span<const std::uint8_t> blob) {
  auto view = ViewBlob(blob);
  if (!view) return std::move(view).error();
  auto located = LocateKeys(environment_);
  if (!located) return std::move(located).error();
  // As a protect asks: through the held store where nothing changed.
  auto preferred = PreferredGuid(located.value());
  if (!preferred) return std::move(preferred).error();
  return preferred.value() != view.value().masterKeyGuid;
}
