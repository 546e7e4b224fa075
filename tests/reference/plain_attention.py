"""The attention operator's build method written in plain Python: the
replacement it makes, with its nested kernel call and input regrouping, as
the compiled method makes them. The baseline of the benchmarks."""
from decorator_module import forward_decorator


class attention_operator:
    def attention_operator_build(self):
        from kernel_package import attention_kernel

        def attention_kernel_call(query, key, value, kernel_flag=False, kernel_mask=None, kernel_layout="BSHD"):
            return attention_kernel(query, key, value, kernel_flag=kernel_flag, kernel_mask=kernel_mask,
                                    kernel_layout=kernel_layout)

        def attention_forward(query, key, value, head_count, mask=None, spare_argument=None, split_inputs=False,
                              split_output=False, **kwargs):
            if split_inputs:
                batch_size, _, sequence_length, head_width = query.dims
                layout = "BHSD"
            else:
                batch_size, sequence_length, head_width = query.dims
                head_width //= head_count

                def regroup_input(x):
                    return x.regroup_to(batch_size, -1, head_count, head_width)

                query, key, value = map(regroup_input, (query, key, value))
                layout = "BSHD"
            if mask is not None:
                if mask.axis_count == 2:
                    mask = mask.insert_axis(0)
                if mask.axis_count == 3:
                    mask = mask.insert_axis(1)
            attended = attention_kernel_call(query, key, value, kernel_mask=mask, kernel_flag=False,
                                             kernel_layout=layout)
            if layout == "BHSD":
                if split_output:
                    return attended
                return attended.swap_axes(1, 2).reshape_to(batch_size, -1, head_count * head_width)
            if split_output:
                return attended.swap_axes(1, 2)
            return attended.reshape_to(batch_size, -1, head_count * head_width)

        return forward_decorator(attention_forward)
