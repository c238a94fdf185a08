#!/usr/bin/env python3
"""Writes a ggml whisper model of a real model's shape with made-up weights.

    bench/make_test_model.py SHAPE OUT [TEXT_TOKENS]

SHAPE is "base" (6 + 6 layers, 512 wide, 80 mel bands), "small" (12 + 12
layers, 768 wide, 80 mel bands) or "large-v3-turbo" (32 encoder and 4
decoder layers, 1280 wide, 128 mel bands); the big
matrices are q8_0 as in the catalogue's files, so whisper.cpp computes on
it what it computes on the real model. The mel filters and vocabulary are
those of tests/data/whisper/for-tests-ggml-base.bin (the 128-band filters
are made as the real ones are).

The weights are random, so the text is not the speech, but every answer has
the same length: the decoder's final layers are made small and its position
table points at one word per position, then at the end of text, so each
request decodes TEXT_TOKENS (default 20, a spoken sentence) words in one
pass, never falling back to a higher temperature as random weights would.
The same arguments give the same bytes.
"""
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BASE_FILE = os.path.join(HERE, "..", "tests", "data", "whisper", "for-tests-ggml-base.bin")

SHAPES = {
    # n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    # n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels
    "base": (51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80),
    "small": (51865, 1500, 768, 12, 12, 448, 768, 12, 12, 80),
    "large-v3-turbo": (51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128),
}
FTYPE_Q8_0 = 7 + 2 * 1000  # ggml's MOSTLY_Q8_0 at quantisation version 2
TYPE_F32, TYPE_F16, TYPE_Q8_0 = 0, 1, 8
SIGMA = 0.02  # the spread of every random weight
SMALL = 0.002  # the decoder's output projections: too small to move the designed answer
PEAK = 30.0  # the length of a designed position's direction


def read_base_parts():
    """The mel filters and vocabulary sections of the weightless base model."""
    with open(BASE_FILE, "rb") as f:
        data = f.read()
    n_mel, n_fft = struct.unpack_from("<ii", data, 48)
    filters_end = 56 + n_mel * n_fft * 4
    offset = filters_end
    (n_words,) = struct.unpack_from("<i", data, offset)
    offset += 4
    words = []
    for _ in range(n_words):
        (length,) = struct.unpack_from("<I", data, offset)
        words.append(data[offset + 4 : offset + 4 + length])
        offset += 4 + length
    return data[48:filters_end], data[filters_end:offset], words


def mel_filters(n_mels, n_fft=400, rate=16000):
    """Slaney-scaled triangular filters, as librosa makes whisper's."""
    bins = n_fft // 2 + 1

    def hz_to_mel(hz):
        mel = hz / (200.0 / 3)
        return mel if hz < 1000 else 15.0 + math.log(hz / 1000) / (math.log(6.4) / 27.0)

    def mel_to_hz(mel):
        return mel * (200.0 / 3) if mel < 15.0 else 1000 * math.exp((math.log(6.4) / 27.0) * (mel - 15.0))

    top = hz_to_mel(rate / 2)
    points = [mel_to_hz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    freqs = [rate * i / n_fft for i in range(bins)]
    values = []
    for m in range(n_mels):
        lo, mid, hi = points[m], points[m + 1], points[m + 2]
        norm = 2.0 / (hi - lo)
        for f in freqs:
            values.append(max(0.0, min((f - lo) / (mid - lo), (hi - f) / (hi - mid))) * norm)
    return struct.pack("<ii", n_mels, bins) + struct.pack("<%df" % len(values), *values)


class Weights:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def f32(self, count, sigma):
        """count values of about sigma's spread, as 32-bit floats."""
        return self._spread(count, sigma, "<f", 4)

    def f16(self, count, sigma):
        return self._spread(count, sigma, "<e", 2)

    def _spread(self, count, sigma, form, width):
        # A byte of randomness per value, through a table of 256 values with
        # the spread of a uniform distribution of that sigma.
        table = [struct.pack(form, (i - 127.5) / 73.9 * sigma) for i in range(256)]
        noise = self.rng.randbytes(count)
        out = bytearray(count * width)
        for k in range(width):
            out[k::width] = noise.translate(bytes(t[k] for t in table))
        return bytes(out)

    def q8_0(self, count, sigma):
        """count values in q8_0 blocks of 32, one scale for all of them."""
        blocks = count // 32
        scale = struct.pack("<e", sigma / 73.9)
        out = bytearray(blocks * 34)
        out[0::34] = scale[0:1] * blocks
        out[1::34] = scale[1:2] * blocks
        for k in range(32):
            out[2 + k :: 34] = self.rng.randbytes(blocks)
        return bytes(out)

    def signs(self, width):
        return [1 if b & 1 else -1 for b in self.rng.randbytes(width)]


def q8_0_row(values):
    out = bytearray()
    for start in range(0, len(values), 32):
        block = values[start : start + 32]
        top = max(abs(v) for v in block) or 1.0
        out += struct.pack("<e", top / 127)
        out += struct.pack("<32b", *(max(-127, min(127, round(v / top * 127))) for v in block))
    return bytes(out)


def tensor(name, ttype, dims, payload):
    """One tensor record; dims fastest first, as ggml counts them."""
    head = struct.pack("<iii", len(dims), len(name), ttype) + struct.pack("<%di" % len(dims), *dims)
    return head + name.encode() + payload


def ones(count):
    return struct.pack("<%df" % count, *([1.0] * count))


def zeros(count):
    return bytes(4 * count)


def text_word_ids(words, count):
    """Plain words (" the", " cat"...) the designed answer is made of."""
    ids = [i for i, w in enumerate(words[:50257]) if len(w) > 3 and w[:1] == b" " and w[1:].isalpha() and w[1:].islower()]
    step = len(ids) // (count + 1)
    return [ids[step * (i + 1)] for i in range(count)]


def write_model(shape, out_path, text_tokens):
    (n_vocab, n_audio_ctx, n_state, n_audio_head, n_audio_layer, n_text_ctx, _, n_text_head, n_text_layer,
     n_mels) = SHAPES[shape]
    filters, vocab, words = read_base_parts()
    if n_mels != 80:
        filters = mel_filters(n_mels)
    w = Weights(shape)
    # The special tokens sit after the 50257 words; a vocabulary of 51866
    # has one more language, which moves every token after the languages.
    eot = 50257
    languages = n_vocab - 51765 - 1
    n_prompt = 3  # start of transcript, language, task
    answer = text_word_ids(words, text_tokens)
    # One direction per designed token: a row of the token table of this
    # length, and the position rows that make the decoder choose it.
    designed = {tok: w.signs(n_state) for tok in answer + [eot]}
    unit = 1.0 / math.sqrt(n_state)

    assert languages >= 99
    header = struct.pack("<I", 0x67676D6C) + struct.pack(
        "<11i", n_vocab, n_audio_ctx, n_state, n_audio_head, n_audio_layer, n_text_ctx, n_state, n_text_head,
        n_text_layer, n_mels, FTYPE_Q8_0)
    part = out_path + ".part"
    out = open(part, "wb")
    out.write(header + filters + vocab)

    def add(name, ttype, dims, payload):
        out.write(tensor(name, ttype, dims, payload))

    def matrix(name, n_in, n_out, sigma=SIGMA):
        add(name, TYPE_Q8_0, [n_in, n_out], w.q8_0(n_in * n_out, sigma))

    def norm(prefix, width):
        add(prefix + ".weight", TYPE_F32, [width], ones(width))
        add(prefix + ".bias", TYPE_F32, [width], zeros(width))

    def attention(prefix, small):
        out_sigma = SMALL if small else SIGMA
        for part in ("query", "key", "value", "out"):
            matrix("%s.%s.weight" % (prefix, part), n_state, n_state, out_sigma if part == "out" else SIGMA)
            if part != "key":
                add("%s.%s.bias" % (prefix, part), TYPE_F32, [n_state], zeros(n_state))

    def block(prefix, decoder):
        attention(prefix + ".attn", decoder)
        norm(prefix + ".attn_ln", n_state)
        if decoder:
            attention(prefix + ".cross_attn", True)
            norm(prefix + ".cross_attn_ln", n_state)
        matrix(prefix + ".mlp.0.weight", n_state, 4 * n_state)
        add(prefix + ".mlp.0.bias", TYPE_F32, [4 * n_state], zeros(4 * n_state))
        matrix(prefix + ".mlp.2.weight", 4 * n_state, n_state, SMALL if decoder else SIGMA)
        add(prefix + ".mlp.2.bias", TYPE_F32, [n_state], zeros(n_state))
        norm(prefix + ".mlp_ln", n_state)

    add("encoder.positional_embedding", TYPE_F32, [n_state, n_audio_ctx], w.f32(n_state * n_audio_ctx, SIGMA))
    add("encoder.conv1.weight", TYPE_F16, [3, n_mels, n_state], w.f16(3 * n_mels * n_state, SIGMA))
    add("encoder.conv1.bias", TYPE_F32, [1, n_state], zeros(n_state))
    add("encoder.conv2.weight", TYPE_F16, [3, n_state, n_state], w.f16(3 * n_state * n_state, SIGMA))
    add("encoder.conv2.bias", TYPE_F32, [1, n_state], zeros(n_state))
    for i in range(n_audio_layer):
        block("encoder.blocks.%d" % i, False)
    norm("encoder.ln_post", n_state)

    # Position p's row leads to the token at p + 1: the answer's words from
    # the last prompt token on, then the end of text.
    positions = bytearray(w.f32(n_state * n_text_ctx, SIGMA))
    for p in range(n_prompt - 1, n_text_ctx):
        k = p - (n_prompt - 1)
        target = answer[k] if k < len(answer) else eot
        row = [s * unit * PEAK for s in designed[target]]
        positions[4 * n_state * p : 4 * n_state * (p + 1)] = struct.pack("<%df" % n_state, *row)
    add("decoder.positional_embedding", TYPE_F32, [n_state, n_text_ctx], bytes(positions))
    tokens = bytearray(w.q8_0(n_state * n_vocab, SIGMA))
    row_bytes = n_state // 32 * 34
    for tok, signs in designed.items():
        tokens[row_bytes * tok : row_bytes * (tok + 1)] = q8_0_row([s * unit for s in signs])
    add("decoder.token_embedding.weight", TYPE_Q8_0, [n_state, n_vocab], bytes(tokens))
    for i in range(n_text_layer):
        block("decoder.blocks.%d" % i, True)
    norm("decoder.ln", n_state)
    out.close()
    os.replace(part, out_path)


def main():
    if len(sys.argv) not in (3, 4) or sys.argv[1] not in SHAPES:
        sys.exit("usage: make_test_model.py {%s} OUT [TEXT_TOKENS]" % ",".join(SHAPES))
    write_model(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 20)


if __name__ == "__main__":
    main()
