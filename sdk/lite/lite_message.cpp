// Message coder: cuts a message at line breaks and codes each line either literally
// (byte by byte through the predictor) or as a template line (template choice and field values).
// One routine serves compressing, priming (model-only coder) and decompressing; both sides take
// the same decisions in the same order with the same contexts, so their models stay identical.
#include "lite_internal.h"

namespace ql {
namespace {

// Run after every literal line, the same way when encoding and decoding: learn the line when it
// tokenized with fields (tokenized = the result of ql_tokenize on it) and its fixed text is at
// most 160 bytes. ql_tokenize refuses lines above 255 bytes.
void learn_if_fit(ql_ctx &ctx, const uint8_t *line, int tokenized, const ql_tokens &t) {
    if (tokenized == 0) return;
    uint32_t fixed = t.tail_len;
    for (int32_t k = 0; k < t.count; ++k) fixed += t.tok[k].gap_len;
    if (fixed <= kMaxFixedText) ql_learn_template(ctx, line, t);
}

int encode(ql_ctx &ctx, ql_coder &c, const uint8_t *text, uint64_t len) {
    ql_tokens t;
    uint64_t p = 0;
    for (uint64_t i = 0;; ++i) {
        uint64_t n = 0;
        while (p + n < len && text[p + n] != 0x0A) ++n;
        const uint8_t *line = text + p;
        if (i > 0) ql_rbit(ctx, c, kAnotherLineCtx, 1);
        int r = -1;
        const int tokenized = ql_tokenize(line, n, t);
        if (tokenized != 0 && ctx.tmpl_count > 0) r = ql_find_template(ctx, line, t);
        const int literal = r < 0 ? 1 : 0;
        ql_rbit(ctx, c, literal_ctx(ctx.line_hit), literal);
        ctx.line_hit = static_cast<uint8_t>(literal);
        if (literal != 0) {
            for (uint64_t k = 0; k < n; ++k) ql_code_byte(ctx, c, line[k]);
            ql_code_byte(ctx, c, 0x0A);
            learn_if_fit(ctx, line, tokenized, t);
        } else {
            ql_code_template_line(ctx, c, 1, r, &t, nullptr);
            for (uint64_t k = 0; k < n; ++k) ql_observe(ctx, line[k]);
            ql_observe(ctx, 0x0A);
        }
        p += n + 1u;
        if (p > len) {
            ql_rbit(ctx, c, kAnotherLineCtx, 0);
            return 1;
        }
    }
}

// The decoding side learns a literal line that is already in the output. Out of line, so that the
// token list takes stack only while a line is learned, not under every decoded byte.
__attribute__((noinline)) void learn_decoded(ql_ctx &ctx, const uint8_t *line, uint64_t n) {
    ql_tokens t;
    learn_if_fit(ctx, line, ql_tokenize(line, n, t), t);
}

int decode(ql_ctx &ctx, ql_coder &c, ql_sink &sink) {
    uint64_t start = sink.len;
    for (uint64_t i = 0;; ++i) {
        if (i > 0) {
            if (ql_rbit(ctx, c, kAnotherLineCtx, 0) == 0) return 1;
            const uint8_t line_end = 0x0A;
            ql_sink_put(&sink, &line_end, 1);
            start = sink.len;
        }
        const int literal = ql_rbit(ctx, c, literal_ctx(ctx.line_hit), 0) != 0 ? 1 : 0;
        ctx.line_hit = static_cast<uint8_t>(literal);
        if (literal != 0) {
            for (;;) {
                const int b = ql_code_byte(ctx, c, -1);
                if (b == 0x0A) break;
                const auto byte = static_cast<uint8_t>(b);
                ql_sink_put(&sink, &byte, 1);
                if (sink.overflow != 0 || sink.len - start > kMaxMessage) return 0;
            }
            // Every byte of the line went to the output, so the line is read back from there.
            const uint64_t n = sink.len - start;
            if (n <= kMaxLine) learn_decoded(ctx, sink.buf + start, n);
        } else {
            if (ctx.tmpl_count == 0) return 0;
            if (ql_code_template_line(ctx, c, 0, 0, nullptr, &sink) == 0) return 0;
            for (uint64_t k = start; k < sink.len; ++k) ql_observe(ctx, sink.buf[k]);
            ql_observe(ctx, 0x0A);
        }
        if (sink.overflow != 0) return 0;
    }
}

}  // namespace

int ql_message(ql_ctx &ctx, ql_coder &c, int encoding, const uint8_t *text, uint64_t len, ql_sink *sink) {
    if (encoding != 0) return encode(ctx, c, text, len);
    if (sink == nullptr) return 0;
    return decode(ctx, c, *sink);
}

}  // namespace ql
