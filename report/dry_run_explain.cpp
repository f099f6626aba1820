// Explanations of how the dry run ended.
#include "report/dry_run.h"

namespace kv::report {

std::vector<std::string> explain_dry_run(const Scenario&, const RunResult&, const DryRunLog&,
                                         const std::vector<CallRecord>&) {
    return {};
}

}  // namespace kv::report
