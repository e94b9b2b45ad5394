// The input-schema builder that copies every reachable definition into each
// operation's text: the reference for the shared-definition builder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/result.h"
#include "specloader/schema.h"

namespace specloader {
namespace reference {

struct builtInput {
  std::string schema;  // the self-contained JSON text
  std::vector<std::string> pathParams;
  std::vector<std::string> queryParams;
};

common::Result<builtInput> buildToolInputSchema(const std::vector<parameter>& pathParams, const operation& op,
                                                const std::map<std::string, parameter>& componentParams,
                                                const std::map<std::string, std::string>& definitions);

}  // namespace reference
}  // namespace specloader
