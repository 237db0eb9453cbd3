"""Trains one demosaic network and writes its weight file.

    training/.venv/bin/python training/train.py --variant bayer --steps 2400 --out src/config/models/bayer.safetensors
"""

from __future__ import annotations

import argparse
import functools
import os
import pathlib
import time

import jax
import jax.numpy as jnp
import numpy as np
import optax

import evaluate
import faldera_data
import faldera_model


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--variant", choices=sorted(faldera_model.VARIANTS), required=True)
    parser.add_argument("--steps", type=int, default=2400)
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--crop", type=int, default=0, help="training crop edge (default 128 Bayer, 120 X-Trans)")
    parser.add_argument("--lr", type=float, default=2e-3)
    parser.add_argument("--seed", type=int, default=20161)
    parser.add_argument("--init", type=pathlib.Path, help="start from this weight file (a further training stage)")
    parser.add_argument("--base-photos", action="store_true",
                        help="train on the base set only, without the extra photographs (as the first two stages)")
    parser.add_argument("--out", type=pathlib.Path, required=True)
    parser.add_argument("--log-every", type=int, default=50)
    parser.add_argument("--save-every", type=int, default=500, help="write the weight file every N steps too")
    parser.add_argument("--validate-every", type=int, default=0,
                        help="print the mean validation PSNR (8-bit sRGB, as evaluate.py) every N steps too")
    return parser.parse_args()


def psnr_from_mse(mse):
    return float(10.0 * np.log10(1.0 / max(mse, 1e-12)))


def main():
    args = parse_args()
    variant = faldera_model.VARIANTS[args.variant]
    crop = args.crop or (128 if variant.name == "bayer" else 120)
    if crop % variant.cfa_period or crop < variant.min_extent:
        raise SystemExit(f"--crop must be a multiple of {variant.cfa_period} and at least {variant.min_extent}")
    sampler = faldera_data.TrainingSampler(variant.name, crop, args.seed, extra_photos=not args.base_photos)
    start_params = (faldera_model.load_weights(variant, args.init) if args.init
                    else faldera_model.init_params(variant, args.seed))
    params = jax.tree_util.tree_map(jnp.asarray, start_params)
    schedule = optax.warmup_cosine_decay_schedule(0.0, args.lr, min(200, args.steps // 10), args.steps, args.lr * 0.02)
    optimizer = optax.chain(optax.clip_by_global_norm(1.0), optax.adam(schedule))
    opt_state = optimizer.init(params)

    @functools.partial(jax.jit, donate_argnums=(0, 1))
    def step(params, opt_state, planes, target):
        def loss_fn(p):
            return jnp.mean(jnp.square(faldera_model.forward(variant, p, planes) - target))

        loss, grads = jax.value_and_grad(loss_fn)(params)
        updates, opt_state = optimizer.update(grads, opt_state, params)
        return optax.apply_updates(params, updates), opt_state, loss

    references = [faldera_data.load_photo(p) for p in faldera_data.validation_photos()]

    def report_validation(i):
        run = evaluate.framework_network(variant, jax.tree_util.tree_map(np.asarray, params))
        psnr = np.mean([evaluate.psnr(ref, run(ref, variant.name)) for ref in references])
        print(f"step {i:5d}/{args.steps}  validation PSNR {psnr:6.2f} dB (8-bit sRGB, mean of {len(references)})",
              flush=True)

    def save():
        args.out.parent.mkdir(parents=True, exist_ok=True)
        faldera_model.save_weights(variant, jax.tree_util.tree_map(np.asarray, params), args.out)

    print(f"{variant.architecture}: {args.steps} steps of {args.batch} crops of {crop}x{crop}, "
          f"{len(sampler.images)} training photographs, seed {args.seed}, {os.cpu_count()} cores"
          + (f", from {args.init}" if args.init else ""), flush=True)
    if args.validate_every:
        report_validation(0)
    start = time.time()
    running = None
    for i in range(1, args.steps + 1):
        planes, target = sampler.batch(args.batch, variant.border)
        params, opt_state, loss = step(params, opt_state, planes, target)
        if i % args.log_every == 0 or i == args.steps:
            loss = float(loss)
            running = loss if running is None else 0.8 * running + 0.2 * loss
            elapsed = time.time() - start
            print(f"step {i:5d}/{args.steps}  loss {loss:.3e}  running PSNR {psnr_from_mse(running):6.2f} dB (gamma)  "
                  f"{elapsed / 60:5.1f} min  eta {elapsed / i * (args.steps - i) / 60:5.1f} min", flush=True)
        if i % args.save_every == 0:
            save()
        if args.validate_every and (i % args.validate_every == 0 or i == args.steps):
            report_validation(i)
    save()
    print(f"wrote {args.out} after {(time.time() - start) / 60:.1f} min", flush=True)


if __name__ == "__main__":
    main()
