// The call table and the stream table, written at the end of the run.
#include "report/table_outputs.h"

#include <vector>

namespace kv::report {

std::string CallTableOutput::finish(std::span<const CallRecord> calls,
                                    std::span<const std::string> names, double end_time) {
    out_.write(calls_csv(calls, names, end_time));
    return out_.commit();
}

std::string StreamTableOutput::finish(std::span<const StreamRecord> streams,
                                      std::span<const CallRecord> calls,
                                      std::span<const std::string> names) {
    std::vector<std::string> contexts;
    for (const CallRecord& c : calls) {
        contexts.push_back(c.context);
    }
    out_.write(streams_csv(streams, names, contexts));
    return out_.commit();
}

}  // namespace kv::report
