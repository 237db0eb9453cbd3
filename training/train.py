"""Trains one demosaic network in a run directory that holds everything needed to stop and go on later.

    training/.venv/bin/python training/train.py --variant bayer --steps 60000 --run-dir training/.data/runs/bayer

One schedule (warm-up, then cosine decay to 2 % of the peak) over --steps; the weights are also averaged
(EMA), and the averaged weights are what is validated and written. The run directory gets:

    state.pkl          the checkpoint (weights, average, optimizer, data generator, history), every few minutes
    best.safetensors   the averaged weights that scored best on the validation photographs
    last.safetensors   the averaged weights of the last checkpoint
    history.jsonl      one line per validation

Started again with the same arguments, it goes on from state.pkl; other arguments than those it was started
with are refused. --split validation trains on the validation photographs themselves: an upper bound of
what the topology can reach on them, never to be shipped.
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import json
import os
import pathlib
import pickle
import time

import jax
import jax.numpy as jnp
import numpy as np
import optax

import evaluate
import faldera_data
import faldera_model

# Arguments that define the run: resuming with other values would be a different run.
RUN_DEFINING = ("variant", "steps", "batch", "crop", "lr", "seed", "ema", "split", "init")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--variant", choices=sorted(faldera_model.VARIANTS), required=True)
    parser.add_argument("--run-dir", type=pathlib.Path, required=True)
    parser.add_argument("--steps", type=int, default=2400, help="length of the whole schedule")
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--crop", type=int, default=0, help="training crop edge (default 128 Bayer, 120 X-Trans)")
    parser.add_argument("--lr", type=float, default=2e-3, help="peak learning rate")
    parser.add_argument("--seed", type=int, default=20161)
    parser.add_argument("--ema", type=float, default=0.999, help="decay of the weight average")
    parser.add_argument("--split", choices=[faldera_data.TRAINING, faldera_data.VALIDATION],
                        default=faldera_data.TRAINING, help="photographs to train on")
    parser.add_argument("--init", type=pathlib.Path, help="start from this weight file instead of from scratch")
    parser.add_argument("--log-every", type=int, default=100)
    parser.add_argument("--validate-every", type=int, default=1000)
    parser.add_argument("--checkpoint-minutes", type=float, default=10.0)
    parser.add_argument("--stop-after-minutes", type=float, default=0.0,
                        help="checkpoint and stop after this long (0: run to the end of the schedule)")
    args = parser.parse_args()
    variant = faldera_model.VARIANTS[args.variant]
    args.crop = args.crop or (128 if variant.name == "bayer" else 120)
    if args.crop % variant.cfa_period or args.crop < variant.min_extent:
        parser.error(f"--crop must be a multiple of {variant.cfa_period} and at least {variant.min_extent}")
    if args.init:
        args.init = args.init.resolve()
    return args


def psnr_from_mse(mse):
    return float(10.0 * np.log10(1.0 / max(mse, 1e-12)))


def to_numpy(tree):
    return jax.tree_util.tree_map(np.array, tree)  # copies: the step donates the device buffers


def to_jax(tree):
    return jax.tree_util.tree_map(jnp.asarray, tree)


@dataclasses.dataclass
class Checkpoint:
    config: dict
    step: int
    params: dict
    average: dict
    opt_state: object
    rng: np.random.Generator
    best: float  # best validation mean so far (-inf before the first validation)
    minutes: float  # training time spent in all sittings

    def save(self, path: pathlib.Path):
        tmp = path.with_suffix(".tmp")
        with open(tmp, "wb") as f:
            pickle.dump(self, f)
        os.replace(tmp, path)  # a stop while writing leaves the previous checkpoint intact

    @staticmethod
    def load(path: pathlib.Path) -> "Checkpoint":
        with open(path, "rb") as f:
            return pickle.load(f)


class Validator:
    """The validation photographs (and the old five, for the second table) through the averaged weights."""

    def __init__(self, variant):
        self.variant = variant
        self.sets = {split: {p.name: faldera_data.load_photo(p) for p in faldera_data.photos(split)}
                     for split in (faldera_data.VALIDATION, faldera_data.OLD_VALIDATION)}

    def __call__(self, params) -> dict:
        run = evaluate.framework_network(self.variant, params)
        result = {}
        for split, references in self.sets.items():
            outputs = {name: run(ref, self.variant.name) for name, ref in references.items()}
            scores = evaluate.scores(references, outputs)
            key = "validation" if split == faldera_data.VALIDATION else "old"
            result[f"{key}_mean"] = scores["mean"]
            result[f"{key}_pooled"] = scores["pooled"]
        return result


def main():
    args = parse_args()
    variant = faldera_model.VARIANTS[args.variant]
    config = {key: (str(v) if isinstance(v := getattr(args, key), pathlib.Path) else v) for key in RUN_DEFINING}
    args.run_dir.mkdir(parents=True, exist_ok=True)
    state_path = args.run_dir / "state.pkl"
    log_file = open(args.run_dir / "train.log", "a")

    def log(line):
        print(line, flush=True)
        log_file.write(line + "\n")
        log_file.flush()

    sampler = faldera_data.TrainingSampler(variant.name, args.crop, args.seed, args.split, log=log)
    schedule = optax.warmup_cosine_decay_schedule(0.0, args.lr, min(1000, args.steps // 20), args.steps,
                                                  args.lr * 0.02)
    optimizer = optax.chain(optax.clip_by_global_norm(1.0), optax.adam(schedule))

    if state_path.exists():
        ckpt = Checkpoint.load(state_path)
        if ckpt.config != config:
            changed = {k: (ckpt.config.get(k), config[k]) for k in config if ckpt.config.get(k) != config[k]}
            raise SystemExit(f"{args.run_dir} holds a run with other arguments (was, now): {changed}")
        sampler.rng = ckpt.rng
        log(f"resuming at step {ckpt.step} of {args.steps} ({ckpt.minutes:.1f} min trained so far)")
    else:
        start = (faldera_model.load_weights(variant, args.init) if args.init
                 else faldera_model.init_params(variant, args.seed))
        ckpt = Checkpoint(config, 0, start, start, to_numpy(optimizer.init(to_jax(start))), sampler.rng,
                          float("-inf"), 0.0)

    @functools.partial(jax.jit, donate_argnums=(0, 1, 2))
    def step(params, average, opt_state, i, planes, target):
        def loss_fn(p):
            return jnp.mean(jnp.square(faldera_model.forward(variant, p, planes) - target))

        loss, grads = jax.value_and_grad(loss_fn)(params)
        updates, opt_state = optimizer.update(grads, opt_state, params)
        params = optax.apply_updates(params, updates)
        decay = jnp.minimum(args.ema, (1.0 + i) / (10.0 + i))  # short memory while the weights move fast
        average = jax.tree_util.tree_map(lambda a, p: decay * a + (1.0 - decay) * p, average, params)
        return params, average, opt_state, loss

    validator = Validator(variant)

    def validate(i):
        scores = validator(to_numpy(ckpt.average))
        better = scores["validation_mean"] > ckpt.best
        if better:
            ckpt.best = scores["validation_mean"]
            faldera_model.save_weights(variant, to_numpy(ckpt.average), args.run_dir / "best.safetensors")
        record = {"step": i, "minutes": round(ckpt.minutes, 2), **{k: round(v, 4) for k, v in scores.items()}}
        with open(args.run_dir / "history.jsonl", "a") as f:
            f.write(json.dumps(record) + "\n")
        log(f"step {i:6d}/{args.steps}  validation {scores['validation_mean']:6.2f} dB (mean; pooled "
            f"{scores['validation_pooled']:6.2f})  old five {scores['old_mean']:6.2f} dB"
            + ("  best so far" if better else ""))

    def checkpoint():
        ckpt.params, ckpt.average, ckpt.opt_state = to_numpy(params), to_numpy(average), to_numpy(opt_state)
        ckpt.save(state_path)
        faldera_model.save_weights(variant, ckpt.average, args.run_dir / "last.safetensors")

    log(f"{variant.architecture}: {args.steps} steps of {args.batch} crops of {args.crop}x{args.crop}, "
        f"{len(sampler.names)} {args.split} photographs, seed {args.seed}, EMA {args.ema}, {os.cpu_count()} cores"
        + (f", from {args.init}" if args.init else ""))
    if ckpt.step == 0:
        validate(0)
    params, average, opt_state = to_jax(ckpt.params), to_jax(ckpt.average), to_jax(ckpt.opt_state)
    sitting_start = last_checkpoint = time.time()
    minutes_before = ckpt.minutes
    first_step = ckpt.step
    running = None
    while ckpt.step < args.steps:
        planes, target = sampler.batch(args.batch, variant.border)
        params, average, opt_state, loss = step(params, average, opt_state, ckpt.step, planes, target)
        ckpt.step += 1
        i, now = ckpt.step, time.time()
        ckpt.minutes = minutes_before + (now - sitting_start) / 60
        if i % args.log_every == 0 or i == args.steps:
            loss = float(loss)
            running = loss if running is None else 0.8 * running + 0.2 * loss
            per_step = (now - sitting_start) / (i - first_step)
            log(f"step {i:6d}/{args.steps}  loss {loss:.3e}  running PSNR {psnr_from_mse(running):6.2f} dB (gamma)  "
                f"{ckpt.minutes:7.1f} min  {60 / per_step:5.1f} steps/min  "
                f"eta {per_step * (args.steps - i) / 3600:5.1f} h")
        if i % args.validate_every == 0 or i == args.steps:
            ckpt.average = to_numpy(average)
            validate(i)
        stop = args.stop_after_minutes and now - sitting_start >= args.stop_after_minutes * 60
        if now - last_checkpoint >= args.checkpoint_minutes * 60 or i == args.steps or stop:
            checkpoint()
            last_checkpoint = now
            if stop:
                log(f"stopped at step {i}; the same command goes on from there")
                return
    log(f"finished {args.steps} steps after {ckpt.minutes:.1f} min of training; best validation "
        f"{ckpt.best:.2f} dB in {args.run_dir / 'best.safetensors'}")


if __name__ == "__main__":
    main()
