/*
 * Writes a run's record as Graphviz text. The stages come first, one cluster each, and their ports
 * are remembered under the names that links use. The recorded links are then gathered in a map
 * keyed by their two ends in the direction events flow, and only afterwards written, so that the
 * order and number of records do not show in the graph. Pairings inside a stage and a fixed legend
 * close it. The record is only read.
 */
#include "graph.h"

#include <map>
#include <tuple>

#include "report.h"
#include "text.h"

namespace pavo_run {

namespace {

// A node's name as Graphviz takes it: bare when it is a plain word.
std::string node(const std::string &name)
{
    // The dot in a prefixed name such as a.sink is no plain character, so that name comes back
    // through dot_string, while sink stays bare.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '_'))
            return dot_string(name);
    return name;
}

bool is_sink(const std::string &name)
{
    // The suffix needs something before it: a.sink has 6 characters and passes, .sink has 5 and
    // does not.
    return name == "sink" || (name.size() > 5 && name.compare(name.size() - 5, 5, ".sink") == 0);
}

struct Edge {
    // True once either record of the link finds its peer still in place; otherwise the edge is
    // drawn dotted and grey.
    bool standing = false;
    bool neighbour = false; // only what reaches a neighbour is counted
    uint64_t events = 0;
};

} // namespace

void write_dot(std::ostream &dot, const RunRecord &record)
{
    const Snapshot &live = record.live;
    dot << "digraph pavo_run {\n"
           "  rankdir=LR;\n"
           "  node [shape=box, fontname=\"monospace\"];\n"
           "  subgraph cluster_upstream { label=\"upstream\"; upstream [label=\"upstream\\n"
           "source port\"]; }\n";
    // The ports as they stood before deinit, by the names links use.
    std::map<std::string, const PortState *> ports;
    for (size_t place = 0; place < live.stages.size(); ++place) {
        const StageSnapshot &stage = live.stages[place];
        std::string prefix = stage.label.empty() ? "" : stage.label + ".";
        dot << "  subgraph cluster_stage"
            << (live.stages.size() > 1 ? std::to_string(place + 1) : "")
            << " { label=" << dot_string(stage.module_name) << ";\n";
        for (const auto &[name, fallback, state] : {std::tuple{"sink", "sink port", &stage.sink},
                 std::tuple{"source", "source port", &stage.source}}) {
            std::string id = prefix + name;
            ports[id] = state;
            // Each line escaped apart, so that the breaks between them stay breaks.
            std::string label = dot_string(state->name.empty() ? fallback : state->name);
            // The closing quote comes off so that further lines can join the same quoted label,
            // and is put back after the last one.
            label.pop_back();
            label += "\\nref_count " + (state->records ? std::to_string(state->ref_count) : "?")
                + "\\nbound "
                + (state->records ? binding_text(state->is_reserved, state->session_id) : "?")
                + "\"";
            dot << "    " << node(id) << " [label=" << label << "];\n";
        }
        dot << "  }\n";
    }
    dot << "  subgraph cluster_downstream { label=\"downstream\"; downstream "
           "[label=\"downstream\\nsink port\"]; }\n";
    // Both ends of a link between two stages record it; it is drawn once.
    std::map<std::pair<std::string, std::string>, Edge> edges;
    // A link recorded as (a.source, b.sink) and again as (b.sink, a.source) falls on the one key
    // (a.source, b.sink), where the events of both records add up.
    for (const auto &[port, peer] : record.links) {
        bool neighbour = peer == kUpstreamName || peer == kDownstreamName;
        // Graphviz makes a node of any name an edge mentions, so a link whose end has no box above
        // is left out.
        if (peer == "none" || (!neighbour && ports.count(peer) == 0) || ports.count(port) == 0)
            continue;
        // Events enter at a sink port and leave at a source port.
        Edge &edge = edges[is_sink(port) ? std::pair{peer, port} : std::pair{port, peer}];
        edge.standing = edge.standing || ports[port]->peer == peer;
        edge.neighbour = neighbour;
        auto crossed = record.crossed.find({port, peer});
        edge.events += crossed == record.crossed.end() ? 0 : crossed->second;
    }
    for (const auto &[ends, edge] : edges)
        dot << "  " << node(ends.first) << " -> " << node(ends.second) << " [label=\"peer"
            << (edge.neighbour ? "\\n" + counted(edge.events, "event") : "") << "\""
            << (edge.standing ? "" : ", style=dotted, color=grey") << "];\n";
    for (size_t place = 0; place < live.stages.size(); ++place) {
        const StageSnapshot &stage = live.stages[place];
        std::string prefix = stage.label.empty() ? "" : stage.label + ".";
        std::string sink = node(prefix + "sink");
        std::string source = node(prefix + "source");
        // Either port naming the other is enough for a standing pair; failing that, a pairing seen
        // at some time in the run is drawn as undone.
        if (stage.source.paired == prefix + "sink" || stage.sink.paired == prefix + "source")
            dot << "  " << sink << " -> " << source << " [label=\"paired\", style=dashed];\n";
        else if (record.paired_ever.count(place) != 0)
            dot << "  " << sink << " -> " << source
                << " [label=\"paired\", style=dotted, color=grey];\n";
    }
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
