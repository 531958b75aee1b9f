#ifndef TOOLS_CLUSTER_REPORT_OUTPUT_HPP
#define TOOLS_CLUSTER_REPORT_OUTPUT_HPP

// The three forms of a finished report: a table for people, one JSON object on one line, CSV.

#include "report.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace zel::cluster {

struct table_style {
    bool colour = false;
    double mad_factor = default_mad_factor;
};

void write_table(std::ostream &out, const merger &m, const table_style &style);
void write_json(std::ostream &out, const merger &m, double mad_factor);
void write_csv(std::ostream &out, const merger &m);
// One line per kept input problem, "<program>: <source>:<line>: <message>", and a count of the
// ones not kept.
void write_problems(std::ostream &err, const char *program, const merger &m);

// Text from the nodes made safe for a terminal: control characters shown as \xNN.
std::string printable(std::string_view text);
// A CSV field: quoted where needed; a text that a spreadsheet would run as a formula is
// prefixed with a quote.
std::string csv_field(std::string_view text, bool is_text);

} // namespace zel::cluster

#endif
