#pragma once
// What the platform dispatch relies on of a host uploader class: a class-level check of the item and
// a constructor that takes named arguments only (a keyed record, in the caller's order), giving an
// instance whose upload() is awaited for the result record. Uploader modules export their classes
// in this form; `uploader_class<C>()` wraps a class built on the uploader base.
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "aio/aio.hpp"
#include "publish/params.hpp"

namespace vaxo::uploader {

class UploaderInstance {
 public:
  virtual ~UploaderInstance() = default;
  virtual aio::awaitable<nlohmann::ordered_json> upload() = 0;
};

struct UploaderClass {
  // A refusal record, or nullopt when the item may go ahead (paths already resolved).
  std::function<std::optional<nlohmann::ordered_json>(const publish::Params& params)> validate_base_args;
  // Builds an instance from named arguments; throws what the constructor throws.
  std::function<std::unique_ptr<UploaderInstance>(const publish::Params& kwargs)> construct;
};

// The three keys the base class check reads, as JSON (absent keys left out, other kinds as text).
nlohmann::json base_check_view(const publish::Params& params);

// Wraps class C (constructible from the named-argument record, with an awaitable upload() and the
// inherited static validate_base_args taking JSON).
template <class C>
UploaderClass uploader_class() {
  struct Instance : UploaderInstance {
    explicit Instance(const publish::Params& kwargs) : object(kwargs) {}
    aio::awaitable<nlohmann::ordered_json> upload() override { return object.upload(); }
    C object;
  };
  UploaderClass cls;
  cls.validate_base_args = [](const publish::Params& params) -> std::optional<nlohmann::ordered_json> {
    auto refusal = C::validate_base_args(base_check_view(params));
    if (!refusal) return std::nullopt;
    return nlohmann::ordered_json(*refusal);
  };
  cls.construct = [](const publish::Params& kwargs) -> std::unique_ptr<UploaderInstance> {
    return std::make_unique<Instance>(kwargs);
  };
  return cls;
}

}  // namespace vaxo::uploader
