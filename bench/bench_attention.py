"""attention_forward against the same function written in plain Python, both
built over a kernel and tensors that return at once, so that what is timed
is the function's own overhead. Prints compiled/plain (lower is better)."""
import timing

timing.use_built_modules()

import attention  # noqa: E402
import kernel_package  # noqa: E402
import plain_attention  # noqa: E402


def plain_build():
    return plain_attention.attention_operator().attention_operator_build()


class Tensor:
    """Answers every method at once with itself."""

    def __init__(self, dims):
        self.dims = dims
        self.axis_count = len(dims)

    def insert_axis(self, axis):
        return self

    def swap_axes(self, first, second):
        return self

    def reshape_to(self, *sizes):
        return self

    def regroup_to(self, *sizes):
        return self


def kernel(query, key, value, kernel_flag, kernel_mask, kernel_layout):
    return query


def instruction_cases():
    """(label, compiled call, plain call, calls, context) for bench/instructions.py:
    over objects that return at once, then over the stand-in host's kernel
    and sizes-only tensors."""
    from operator_recording import RecordingTensor
    from quickhost import Quick, host

    class SizesOnly(RecordingTensor):
        def made(self, label, dims):
            return SizesOnly(label, dims)

        def _note(self, method, args, dims):
            return self.made(self.label, dims)

    host_kernel = kernel_package.attention_kernel
    kernel_package.attention_kernel = host("attention_kernel")
    compiled = attention.attention_operator().attention_operator_build().call_entry
    plain = plain_build().call_entry
    kernel_package.attention_kernel = host_kernel
    host_compiled = attention.attention_operator().attention_operator_build().call_entry
    host_plain = plain_build().call_entry
    packed, mask2 = Quick((2, 64, 256)), Quick((64, 64))
    split, mask4 = Quick((2, 8, 64, 32)), Quick((2, 1, 64, 64))
    s_packed, s_mask2 = SizesOnly("q", (2, 64, 256)), SizesOnly("m", (64, 64))
    return [
        ("attention_forward, packed, 2-axis mask", lambda: compiled(packed, packed, packed, 8, mask2),
         lambda: plain(packed, packed, packed, 8, mask2), 3000, None),
        ("attention_forward, split, 4-axis mask", lambda: compiled(split, split, split, 8, mask4, split_inputs=True),
         lambda: plain(split, split, split, 8, mask4, split_inputs=True), 3000, None),
        ("attention_forward, packed, stand-in host", lambda: host_compiled(s_packed, s_packed, s_packed, 8, s_mask2),
         lambda: host_plain(s_packed, s_packed, s_packed, 8, s_mask2), 3000, None),
    ]


def main():
    kernel_package.attention_kernel = kernel
    compiled = attention.attention_operator().attention_operator_build().call_entry
    plain = plain_build().call_entry
    split, packed = Tensor((2, 8, 64, 32)), Tensor((2, 64, 256))
    mask2, mask4 = Tensor((64, 64)), Tensor((2, 1, 64, 64))
    ratios = [
        timing.report("attention_forward, packed, joined, 2-axis mask",
                      timing.compare(lambda: compiled(packed, packed, packed, 8, mask2),
                                     lambda: plain(packed, packed, packed, 8, mask2))),
        timing.report("attention_forward, split, split output, no mask",
                      timing.compare(lambda: compiled(split, split, split, 8, split_inputs=True, split_output=True),
                                     lambda: plain(split, split, split, 8, split_inputs=True, split_output=True))),
        timing.report("attention_forward, split, joined, 4-axis mask",
                      timing.compare(lambda: compiled(split, split, split, 8, mask4, split_inputs=True),
                                     lambda: plain(split, split, split, 8, mask4, split_inputs=True))),
    ]
    return ratios


if __name__ == "__main__":
    main()
