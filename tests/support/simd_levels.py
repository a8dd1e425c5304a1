"""The vector-register levels of this machine, as BRIVANE_SIMD names them."""


def machine_levels():
    """"base", then "avx2" and "avx512" where the processor has them (with fused multiply-add)."""
    with open("/proc/cpuinfo") as f:
        flags = set(next((line for line in f if line.startswith("flags")), "").split())
    if "fma" not in flags:
        return ["base"]
    return ["base"] + [lvl for lvl, flag in (("avx2", "avx2"), ("avx512", "avx512f")) if flag in flags]
