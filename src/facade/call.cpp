// callOperation: coercion, the required-argument check, dispatch, and help that grows
// with each consecutive failure of an operation.
#include <string>

#include "common/text.h"
#include "facade/args.h"
#include "facade/facade.h"
#include "facade/render.h"
#include "facade/schema.h"

namespace facade {

namespace {

// Required arguments that args lacks, in "required" order; a null member is present,
// and the configured credentials fill the arguments in filled.
std::vector<std::string> missingRequired(const common::Json& args, const decodedSchema& schema,
                                         const filledArguments& filled) {
  std::vector<std::string> missing;
  for (auto& name : requiredOf(schema)) {
    if (filled.count(name) != 0) continue;
    if (!args.is_object() || !args.contains(name)) missing.push_back(std::move(name));
  }
  return missing;
}

}  // namespace

mcp::ToolResult Facade::handleCall(const common::Context& ctx, const mcp::CallToolRequest& req) {
  const common::Json& args = argsOf(req);
  const std::string name(common::trimSpace(textArg(args, "name")));
  std::shared_ptr<const registry> r = reg.load();
  const specloader::ToolSpec* found = r->op(name);
  if (found == nullptr) return mcp::ToolResult::error(unknownName(*r, name));
  const specloader::ToolSpec& op = *found;
  const std::shared_ptr<const decodedSchema> schema = schemaOf(*r, op);

  auto a = args.find("arguments");
  common::Json opArgs = (a != args.end() && a->is_object()) ? *a : common::Json::object();
  opArgs = coerce(std::move(opArgs), *schema);

  const filledArguments filled = credentialArguments(disp, op);
  std::vector<std::string> missing = missingRequired(opArgs, *schema, filled);
  if (!missing.empty()) {
    std::string failure = "missing required argument(s): " + common::join(missing, ", ");
    capResultText(failure, maxResult);
    return fail(name, failure, op, *schema);
  }

  mcp::ToolResult res = runOperation(ctx, op, opArgs, req.audio);
  if (!res.isError) {
    succeed(name);
    return res;
  }
  return fail(name, res.text, op, *schema);
}

mcp::ToolResult Facade::fail(const std::string& name, const std::string& failure, const specloader::ToolSpec& op,
                             const decodedSchema& schema) {
  std::int64_t n;
  {
    common::MutexLock lock(&mu);
    n = ++fails[name];
  }
  // Help is rendered outside the lock.
  std::string text = failure;
  std::string help;
  if (n == 1) {
    help = describeHint(name);
  } else if (n == 2) {
    const filledArguments filled = credentialArguments(disp, op);
    help = "\n\n--- arguments ---\n" + signature(op, schema, &filled);
  } else {
    const filledArguments filled = credentialArguments(disp, op);
    help = "\n\n--- full schema ---\n" + full(op, schema, &filled);
  }
  // Help that does not fit under the result cap beside the failure (cut to the cap
  // already) points to describeOperation instead.
  if (maxResult != 0 && text.size() + help.size() > maxResult) help = describeHint(name);
  text += help;
  return mcp::ToolResult::error(std::move(text));
}

std::string describeHint(const std::string& name) {
  const std::string q = common::quote(name);
  return "\n\nHint: call describeOperation(" + q + ") to see the arguments, or describeOperation(" + q +
         ", \"full\") for the full schema.";
}

void Facade::succeed(const std::string& name) {
  common::MutexLock lock(&mu);
  fails.erase(name);
}

}  // namespace facade
