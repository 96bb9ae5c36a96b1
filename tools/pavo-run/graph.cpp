#include "graph.h"

#include <tuple>

#include "report.h"

namespace pavo_run {

void write_dot(std::ostream &dot, const RunRecord &record)
{
    const Snapshot &live = record.live;
    dot << "digraph pavo_run {\n"
           "  rankdir=LR;\n"
           "  node [shape=box, fontname=\"monospace\"];\n"
           "  subgraph cluster_upstream { label=\"upstream\"; upstream [label=\"upstream\\n"
           "source port\"]; }\n"
           "  subgraph cluster_stage { label=\"" TEMPLATE_MODULE_NAME "\";\n";
    for (const auto &[name, label, state] :
        {std::tuple{"sink", TEMPLATE_SINK_PORT_NAME, &live.sink},
            std::tuple{"source", TEMPLATE_SOURCE_PORT_NAME, &live.source}}) {
        dot << "    " << name << " [label=\"" << label << "\\nref_count " << state->ref_count
            << "\\nbound " << binding_text(state->is_reserved, state->session_id) << "\"];\n";
    }
    dot << "  }\n"
           "  subgraph cluster_downstream { label=\"downstream\"; downstream "
           "[label=\"downstream\\nsink port\"]; }\n";
    for (const auto &[port, peer] : record.links) {
        if (peer == "none" || (peer != kUpstreamName && peer != kDownstreamName))
            continue;
        bool standing = (port == "sink" ? live.sink.peer : live.source.peer) == peer;
        // Events enter at the sink port and leave at the source port.
        std::string from = port == "sink" ? peer : port;
        std::string to = port == "sink" ? port : peer;
        dot << "  " << from << " -> " << to << " [label=\"peer\""
            << (standing ? "" : ", style=dotted, color=grey") << "];\n";
    }
    if (live.source.paired == "sink" || live.sink.paired == "source")
        dot << "  sink -> source [label=\"paired\", style=dashed];\n";
    else if (record.paired_ever)
        dot << "  sink -> source [label=\"paired\", style=dotted, color=grey];\n";
    dot << "}\n";
}

} // namespace pavo_run
