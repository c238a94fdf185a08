#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model that llama.cpp's own server
runs in well under a second and that answers every prompt the same way.

    make_tiny_model.py LLAMA_CPP_TREE OUT_FOLDER

writes OUT_FOLDER/tiny-answer.gguf, tiny-never_stops.gguf, tiny-empty.gguf
and tiny-bad_architecture.gguf.

Two layers, embedding 64, 4 heads, feed-forward 128, f16 matrices; the
vocabulary of the tree's models/ggml-vocab-qwen35.gguf and the chat template
of its models/templates/Qwen3.5-4B.jinja. Attention and feed-forward add
nothing to the residual stream (their output matrices are zero), so the next
token depends on the current one alone: the embedding puts each token of
SENTENCE on a dimension of its own and every other token on dimension 0, and
the output matrix maps dimension 0 to the sentence's first token, each
sentence token to the next one and the last one to the end-of-turn token.
"never_stops" maps the last one back to the first; "empty" maps dimension 0
to the end-of-turn token at once. "bad_architecture" is "answer" under an
architecture name no llama.cpp knows, as a model too new for the pinned
server is. Needs only gguf-py from the tree and numpy.
"""
import sys
from pathlib import Path

SENTENCE = ["Hello", "Ġfrom", "Ġthe", "Ġtiny", "Ġmodel", "."]
EMBEDDING = 64
LAYERS = 2
HEADS = 4
FEED_FORWARD = 128
# Logit of the chosen token after the final norm (which scales a one-hot
# state to 8): far above the sampling penalties.
WEIGHT = 10.0


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    tree = Path(sys.argv[1])
    folder = Path(sys.argv[2])
    folder.mkdir(parents=True, exist_ok=True)
    sys.path.insert(0, str(tree / "gguf-py"))
    from gguf import GGUFReader

    vocab = GGUFReader(str(tree / "models" / "ggml-vocab-qwen35.gguf"))
    tokens = [str(t) for t in vocab.fields["tokenizer.ggml.tokens"].contents()]
    token_types = [int(t) for t in vocab.fields["tokenizer.ggml.token_type"].contents()]
    merges = [str(m) for m in vocab.fields["tokenizer.ggml.merges"].contents()]
    template = (tree / "models" / "templates" / "Qwen3.5-4B.jinja").read_text(encoding="utf-8")
    index = {text: i for i, text in enumerate(tokens)}
    missing = [t for t in SENTENCE + ["<|im_end|>"] if t not in index]
    if missing:
        print(f"make_tiny_model: not in the vocabulary: {missing}", file=sys.stderr)
        return 1
    for variant in ("answer", "never_stops", "empty", "bad_architecture"):
        write_model(folder / f"tiny-{variant}.gguf", variant, tokens, token_types, merges, template, index)
    return 0


def write_model(out, variant, tokens, token_types, merges, template, index):
    import numpy as np
    from gguf import GGUFWriter, LlamaFileType

    sentence = [index[t] for t in SENTENCE]
    end_of_turn = index["<|im_end|>"]
    n_vocab = len(tokens)
    embedding = np.zeros((n_vocab, EMBEDDING), dtype=np.float32)
    embedding[:, 0] = 1.0
    for position, token in enumerate(sentence):
        embedding[token, 0] = 0.0
        embedding[token, position + 1] = 1.0
    output = np.zeros((n_vocab, EMBEDDING), dtype=np.float32)
    last = len(sentence)
    if variant == "empty":
        output[end_of_turn, 0] = WEIGHT
    else:
        output[sentence[0], 0] = WEIGHT
        for position in range(1, len(sentence)):
            output[sentence[position], position] = WEIGHT
        if variant == "never_stops":
            output[sentence[0], last] = WEIGHT
        else:
            output[end_of_turn, last] = WEIGHT

    writer = GGUFWriter(str(out), "parlovance-future" if variant == "bad_architecture" else "llama")
    writer.add_name(f"parlovance-tiny-{variant}")
    writer.add_context_length(32768)
    writer.add_embedding_length(EMBEDDING)
    writer.add_block_count(LAYERS)
    writer.add_feed_forward_length(FEED_FORWARD)
    writer.add_head_count(HEADS)
    writer.add_head_count_kv(HEADS)
    writer.add_rope_dimension_count(EMBEDDING // HEADS)
    writer.add_rope_freq_base(1000000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    writer.add_file_type(LlamaFileType.MOSTLY_F16)
    writer.add_vocab_size(n_vocab)
    writer.add_tokenizer_model("gpt2")
    writer.add_tokenizer_pre("qwen35")
    writer.add_token_list(tokens)
    writer.add_token_types(token_types)
    writer.add_token_merges(merges)
    writer.add_eos_token_id(end_of_turn)
    writer.add_bos_token_id(index["<|endoftext|>"])
    writer.add_pad_token_id(index["<|endoftext|>"])
    writer.add_add_bos_token(False)
    writer.add_chat_template(template)

    f16 = np.float16
    writer.add_tensor("token_embd.weight", embedding.astype(f16))
    writer.add_tensor("output_norm.weight", np.ones(EMBEDDING, dtype=np.float32))
    writer.add_tensor("output.weight", output.astype(f16))
    square = np.zeros((EMBEDDING, EMBEDDING), dtype=f16)
    for layer in range(LAYERS):
        blk = f"blk.{layer}"
        writer.add_tensor(f"{blk}.attn_norm.weight", np.ones(EMBEDDING, dtype=np.float32))
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            writer.add_tensor(f"{blk}.{name}.weight", square)
        writer.add_tensor(f"{blk}.ffn_norm.weight", np.ones(EMBEDDING, dtype=np.float32))
        writer.add_tensor(f"{blk}.ffn_gate.weight", np.zeros((FEED_FORWARD, EMBEDDING), dtype=f16))
        writer.add_tensor(f"{blk}.ffn_up.weight", np.zeros((FEED_FORWARD, EMBEDDING), dtype=f16))
        writer.add_tensor(f"{blk}.ffn_down.weight", np.zeros((EMBEDDING, FEED_FORWARD), dtype=f16))

    tmp = out.with_name(out.name + ".tmp")
    writer.path = tmp
    writer.write_header_to_file(path=tmp)
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    tmp.replace(out)


if __name__ == "__main__":
    sys.exit(main())
