// Tables from a result code to its name and message: one row per code, at the code's index.
#pragma once

#include <cstddef>

// Each row has the fields code, name and message; codes run from 0 without a gap.

// true when every row sits at its own code's index and the last code is last: checked with
// static_assert beside each table, so a code added without its row does not build.
template <class Row, size_t N> constexpr bool code_table_complete(const Row (&table)[N], int last) {
    for (size_t i = 0; i < N; ++i)
        if (static_cast<int>(table[i].code) != static_cast<int>(i))
            return false;
    return static_cast<int>(N) == last + 1;
}

// The row of code, or null for a value outside the table.
template <class Row, size_t N>
constexpr const Row *code_table_row(const Row (&table)[N], int code) {
    return code >= 0 && static_cast<size_t>(code) < N ? &table[code] : nullptr;
}

// The name and message of code; "unknown" for a value outside the table.
template <class Row, size_t N> const char *code_table_name(const Row (&table)[N], int code) {
    const Row *row = code_table_row(table, code);
    return row != nullptr ? row->name : "unknown";
}
template <class Row, size_t N> const char *code_table_message(const Row (&table)[N], int code) {
    const Row *row = code_table_row(table, code);
    return row != nullptr ? row->message : "unknown";
}
