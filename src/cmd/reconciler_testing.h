// For tests and benchmarks: a reconciler built from plainer callbacks than the
// program's, an update that takes the specs made at once and a fetch of the bytes of
// <apiURL>/openapi.json.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/reconciler.h"
#include "specloader/specloader.h"

namespace cmd {

class plainReconciler : public reconciler {
 public:
  // Receives every new list of specs, to keep.
  using UpdateFn = std::function<void(std::vector<specloader::ToolSpec>)>;
  // The same, with what the document says of the API.
  using DocumentFn = std::function<void(std::vector<specloader::ToolSpec>, const specloader::APIInfo&)>;
  // Gives the document's bytes for apiURL, or the fetch's error.
  using FetchFn = std::function<common::Result<std::string>(const std::string& apiURL)>;

  plainReconciler(UpdateFn update, std::string apiURL, std::chrono::milliseconds period = std::chrono::seconds(10),
                  FetchFn fetch = specloader::FetchRaw)
      : plainReconciler(
            DocumentFn([update = std::move(update)](std::vector<specloader::ToolSpec> specs,
                                                    const specloader::APIInfo&) { update(std::move(specs)); }),
            std::move(apiURL), period, std::move(fetch)) {}

  plainReconciler(DocumentFn update, std::string apiURL, std::chrono::milliseconds period = std::chrono::seconds(10),
                  FetchFn fetch = specloader::FetchRaw)
      : reconciler(makingNow(std::move(update)), apiURL, period, fetching(std::move(fetch), apiURL)) {}

 private:
  static PendingFn makingNow(DocumentFn update) {
    return [update = std::move(update)](specloader::PendingSpecs pending,
                                        const specloader::APIInfo& info) -> common::Result<void> {
      auto specs = pending.Make();
      if (!specs.ok()) return specs.error();
      update(std::move(specs.value()), info);
      return {};
    };
  }
  static ReadFn fetching(FetchFn fetch, std::string apiURL) {
    return [fetch = std::move(fetch), url = std::move(apiURL)]() -> common::Result<specloader::Fetched> {
      auto raw = fetch(url);
      if (!raw.ok()) return raw.error();
      return specloader::Fetched{false, std::move(raw.value())};
    };
  }
};

}  // namespace cmd
