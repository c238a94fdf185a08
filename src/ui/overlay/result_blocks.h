#pragma once
// Reflow of recognised text into readable blocks of about 250 characters,
// separated by blank lines: preferably after a sentence, else after a clause
// mark, else at a space, and only as a last resort inside a word.
#include <QString>
#include <QStringList>

namespace pv::result_blocks {

inline constexpr int RESULT_BLOCK_TARGET = 250;
inline constexpr int RESULT_SENTENCE_LOOKAHEAD = 120;

// The text's paragraphs split into blocks, joined by one empty line; "" for
// blank text.
QString format_result_blocks(const QString& text);
// The blocks of one paragraph already collapsed to single spaces and trimmed.
QStringList split_result_paragraph(const QString& paragraph);
// Where the block that begins at start ends (exclusive, in code points).
int next_result_block_boundary(const QString& text, int start);

}  // namespace pv::result_blocks
