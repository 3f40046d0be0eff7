// Finding the ":Name" parameters of an SQL text, and writing a value in
// place of one.
//
// SOCI's backends bind a name to its first occurrence only, so a text that
// uses a name twice is rewritten to give every occurrence a name of its own;
// the record set binds each of them to the one parameter value.
#pragma once

#include <string>
#include <vector>

namespace qoro {

struct TSQLParameterScan {
  // Distinct parameter names, in order of first appearance; names compare
  // without case and keep their first spelling.
  std::vector<std::string> Names;
  // The text with the n-th occurrence (0-based) written ":<prefix><n>".
  std::string Rewritten;
  // For each occurrence, the index of its name in Names.
  std::vector<int> Occurrences;
};

// A parameter is ":" followed by a letter or "_", then letters, digits and
// "_". Skipped: text in single quotes (with '' inside), double quotes and
// backquotes, "--" comments to the end of the line, "/* */" comments, "::"
// and ":=". Never raises.
//
// `literal_null`, when given, holds one flag per distinct name (in the order
// of Names as this text yields them): an occurrence of a flagged name is
// written as the literal NULL instead (it is still listed in Occurrences).
TSQLParameterScan ScanSQLParameters(const std::string& sql, const std::string& prefix,
                                    const std::vector<bool>* literal_null = nullptr);

// `sql` with every occurrence of the parameter ":<name>" (found as
// ScanSQLParameters finds parameters, names compared without case) written
// as `literal`, which the caller has made safe to stand in SQL text (a
// quoted string, a number). Other parameters are kept. Never raises.
std::string InlineSQLParameter(const std::string& sql, const std::string& name,
                               const std::string& literal);

// A name as the engine reports it (a column) or as the text spells it, without
// the double quotes, single quotes or backquotes around it.
std::string UnquotedSqlName(std::string name);

}  // namespace qoro
