/*
 * Draws one run's record as a Graphviz digraph: the upstream neighbour, the stage's two ports and
 * the downstream neighbour in clusters, then links, pairing and a legend. Node labels are read
 * from the record.live snapshot, while link edges come from record.links, so a link undone during
 * the run still appears, dotted and grey.
 */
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
    // The names double as node ids, so they must match the port strings in record.links, or the
    // edges below would create new nodes.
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
        // Other peers have no node here, and Graphviz would make a stray one for each.
        if (peer == "none" || (peer != kUpstreamName && peer != kDownstreamName))
            continue;
        // A sink once linked to upstream whose live peer is now none gives false, hence a dotted
        // edge.
        bool standing = (port == "sink" ? live.sink.peer : live.source.peer) == peer;
        // Events enter at the sink port and leave at the source port.
        std::string from = port == "sink" ? peer : port;
        std::string to = port == "sink" ? port : peer;
        auto crossed = record.crossed.find({port, peer});
        uint64_t events = crossed == record.crossed.end() ? 0 : crossed->second;
        dot << "  " << from << " -> " << to << " [label=\"peer\\n"
            << counted(events, "event") << "\"" << (standing ? "" : ", style=dotted, color=grey")
            << "];\n";
    }
    // One side still naming the other is enough for the dashed edge.
    if (live.source.paired == "sink" || live.sink.paired == "source")
        dot << "  sink -> source [label=\"paired\", style=dashed];\n";
    else if (record.paired_ever)
        dot << "  sink -> source [label=\"paired\", style=dotted, color=grey];\n";
    // The legend's points have ids of their own, so its sample edges stay apart from the real
    // nodes.
    dot << "  subgraph cluster_legend {\n"
           "    label=\"legend (N events: what the stage passed over the link)\";\n"
           "    style=dashed; fontname=\"monospace\";\n"
           "    node [shape=point, width=0.05, label=\"\"];\n"
           "    edge [fontname=\"monospace\"];\n"
           "    legend_a1 -> legend_b1 [label=\"link standing before deinit\"];\n"
           "    legend_a2 -> legend_b2 [label=\"link made and undone\", style=dotted, "
           "color=grey];\n"
           "    legend_a3 -> legend_b3 [label=\"sink and source paired\", style=dashed];\n"
           "  }\n"
           "}\n";
}

} // namespace pavo_run
