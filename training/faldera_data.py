"""Photographs, their fixed train/validation split, and the capture simulation the engine sees.

Capture: sRGB -> linear (the standard curve), augment (crop at one of several scales, flips/transposes,
red/blue swap, saturation, white balance, exposure, clipped at 1), mosaic with the variant's training
pattern, signed power 1/2.2. The target is the gamma-encoded RGB of the same clipped crop.
"""

from __future__ import annotations

import bz2
import dataclasses
import pathlib

import numpy as np
from PIL import Image

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE / ".data"
GAMMA = 1.0 / 2.2


TRAINING, VALIDATION, OLD_VALIDATION = "training", "validation", "old validation"


@dataclasses.dataclass(frozen=True)
class Photo:
    name: str
    source: str  # package it ships in
    path: str  # inside the package
    licence: str
    # Integer box downscale in linear light: sharper pixels, and at 4 or more no trace of JPEG chroma
    # subsampling (4:2:0 and 4:2:2 sources; 2 leaves blurred chroma edges in the ground truth).
    downscale: int
    split: str  # TRAINING, VALIDATION (packages no training photograph comes from) or OLD_VALIDATION


_MATE = "usr/share/backgrounds/mate/nature/"
_LOMIRI16 = "Debian lomiri-wallpapers-16.04 20.04.0-2"
_LXQT = "Debian lxqt-themes 1.2.0-1"
_LXQT_DIR = "usr/share/lxqt/wallpapers/"
_PALAPELI = "Debian palapeli-data 4:22.12.3-1"
_PALAPELI_DIR = "usr/share/palapeli/collection/"
_TUXPAINT = "Debian tuxpaint-data 1:0.9.28-sdl2-1"
PHOTOS = [
    # The first validation set, kept as a second table: two of its photographs come from the package of ten
    # training photographs, so it flatters networks that fit that package.
    Photo("astronaut", "scikit-image 0.26.0", "astronaut.png", "public domain (NASA)", 1, OLD_VALIDATION),
    Photo("motorcycle", "scikit-image 0.26.0", "motorcycle_left.png",
          "Middlebury 2014 stereo benchmark (Scharstein et al.), as distributed in scikit-image (BSD-3-Clause)", 1,
          OLD_VALIDATION),
    Photo("dune", "Debian mate-backgrounds 1.26.0-1", _MATE + "Dune.jpg", "GPL-2+", 2, OLD_VALIDATION),
    Photo("ladybird", "Debian mate-backgrounds 1.26.0-1", _MATE + "LadyBird.jpg", "GPL-2+", 2, OLD_VALIDATION),
    Photo("kleiber", "Debian lomiri-wallpapers-20.04 20.04.0-2", "usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg",
          "CC-BY-SA-3.0 (Lukas Baubkus)", 5, OLD_VALIDATION),
] + [
    # Validation: two packages that no training photograph comes from. The authors and licences are those of
    # palapeli's .desktop files and of lxqt-themes' wallpapers/License (CC-BY-SA-3.0 for the whole folder).
    Photo(stem.replace("-", "_"), _PALAPELI, f"{_PALAPELI_DIR}{stem}.jpg", licence, 4, VALIDATION)
    for stem, licence in [("castle-maintenon", "GFDL (Eric Pouhier)"),
                          ("cincinnati-bridge", "public domain (Derek Jensen)"),
                          ("citrus-fruits", "public domain (US Department of Agriculture)"),
                          ("european-honey-bee", "public domain (John Severns)"),
                          ("panther-chameleon-female", "GFDL (B. Navez and others)")]
] + [
    Photo(stem.split(".")[0].lower().replace("-", "_"), _LXQT, _LXQT_DIR + stem, f"CC-BY-SA-3.0 ({author})", 4,
          VALIDATION)
    for stem, author in [("flowers.png", "stefonarch"), ("appleflower.png", "stefonarch"), ("drop.png", "stefonarch"),
                         ("fog.jpg", "stefonarch"), ("after-the-rain.jpg", "stefonarch"),
                         ("this-is-not-windows.jpg", "stefonarch"), ("Valendas.png", "LXQt Project Team"),
                         ("cloud.png", "LXQt Project Team"), ("Butterfly-Kenneth-Wimer.jpg", "Kenneth Wimer")]
] + [
    Photo("chelsea", "scikit-image 0.26.0", "chelsea.png", "CC0 (Stefan van der Walt)", 1, TRAINING),
    Photo("coffee", "scikit-image 0.26.0", "coffee.png", "CC0 (Rachel Michetti)", 1, TRAINING),
    Photo("rocket", "scikit-image 0.26.0", "rocket.jpg", "public domain (SpaceX)", 1, TRAINING),  # 4:4:4 JPEG
    Photo("raccoon", "scipy 1.9.3 wheel", "scipy/misc/face.dat", "public domain", 1, TRAINING),
] + [
    Photo(stem.lower(), "Debian mate-backgrounds 1.26.0-1", _MATE + stem + ".jpg", "GPL-2+", 4, TRAINING)
    for stem in ["Aqua", "Blinds", "FreshFlower", "Garden", "GreenMeadow", "RainDrops", "Storm", "TwoWings", "Wood",
                 "YellowFlower"]
] + [
    # The licence and author of each wallpaper's metadata.json (the package's copyright file says GPL-2+).
    Photo(stem.lower(), "Debian plasma-workspace-wallpapers 4:5.27.5-2",
          f"usr/share/wallpapers/{stem}/contents/images/2560x1600.jpg", f"LGPL-3 ({author})", 4, TRAINING)
    for stem, author in [("BytheWater", "Maciej Wiklo"), ("ColdRipple", "Risto Saukonpää"),
                         ("ColorfulCups", "Dmitri Popov"), ("EveningGlow", "Ian Hex"), ("FallenLeaf", "Martin Klapetek"),
                         ("Grey", "Sigi Sagi"), ("OneStandsOut", "Risto Saukonpää"), ("Path", "Risto Saukonpää")]
] + [
    Photo(stem.split("_by_")[0].lower(), _LOMIRI16, f"usr/share/backgrounds/{stem}.jpg", f"{licence} ({author})",
          downscale, TRAINING)
    for stem, licence, author, downscale in [
        ("Bridge_by_Sander_Klootwijk", "CC-BY-SA-4.0", "Sander Klootwijk", 4),
        ("Dragonfly_by_Bolly", "CC-BY-SA-4.0", "Bolly", 4),
        ("Picture_0B_by_freespace", "CC-BY-4.0", "Trevor \"Freespace\"", 4),
        ("Picture_1A_by_freespace", "CC-BY-4.0", "Trevor \"Freespace\"", 2),  # 4:4:4 JPEG
        ("Wine_by_Jakkub_Mede", "CC-BY-4.0", "Jakub Mede", 4),
        ("aitzgorri_by_Aitzol_Berasategi", "CC-BY-4.0", "Aitzol Berasategi", 4),
        ("free_by_Peter_Nerlich", "CC-BY-SA-4.0", "Peter Nerlich", 3),  # 4:4:4 JPEG
        ("friends_by_Aitzol_Berasategi", "CC-BY-4.0", "Aitzol Berasategi", 4),
        ("greentock_by_Peter_Nerlich", "CC-BY-SA-4.0", "Peter Nerlich", 3),  # 4:4:4 JPEG
        ("life_by_Aitzol_Berasategi", "CC-BY-4.0", "Aitzol Berasategi", 4),
        ("picosdeeuropa_by_Aitzol_Berasategi", "CC-BY-4.0", "Aitzol Berasategi", 4),
        ("seeding_by_Clements_Engelhardt", "CC0-1.0", "Clemens Engelhardt", 4),
        ("sunset_by_Aitzol_Berasategi", "CC-BY-4.0", "Aitzol Berasategi", 4)]
] + [
    # The package's copyright file gives GPL-2+ for all of it; its AUTHORS.txt credits the photographs.
    Photo(stem, _TUXPAINT, f"usr/share/tuxpaint/templates/{stem}.jpg", "GPL-2+", 2 if stem == "lighthouse" else 4,
          TRAINING)
    for stem in ["burnt_bark", "cliff", "corn_maze", "jellyfish", "lighthouse", "mossy_bark", "mossy_log", "mudstone",
                 "ocean_splash", "ocean_waves", "redwoods_above", "rocks", "sheep", "spiders_web", "sun_behind_clouds",
                 "sun_behind_leaves", "wool_mill_machine"]
]
# Left out: scikit-learn's two photographs and Tux Paint's two smallest, smaller than a crop once downscaled
# 4x; the right view of the stereo pair, nearly a validation image itself.
VALIDATION_MAX = (608, 800)  # rows, columns: a centre crop keeps the baselines' run time modest
# Training keeps photographs with at least this colourfulness (Hasler and Suesstrunk 2003, 8-bit scale):
# greyscale ones teach nothing about colour and pull the networks towards brightness detail.
MIN_COLOURFULNESS = 8.0

# Training patterns (RGB codes 0 red, 1 green, 2 blue), origin at pixel (0, 0) of every mosaic.
BAYER_PATTERN = np.array([[1, 0], [2, 1]], np.int8)
XTRANS_PATTERN = np.array([[1, 2, 1, 1, 0, 1],
                           [0, 1, 0, 2, 1, 2],
                           [1, 2, 1, 1, 0, 1],
                           [1, 0, 1, 1, 2, 1],
                           [2, 1, 2, 0, 1, 0],
                           [1, 0, 1, 1, 2, 1]], np.int8)


def pattern(variant_name: str) -> np.ndarray:
    return BAYER_PATTERN if variant_name == "bayer" else XTRANS_PATTERN


def srgb_to_linear(v):
    v = np.asarray(v, np.float32)
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4).astype(np.float32)


def linear_to_srgb(v):
    v = np.clip(np.asarray(v, np.float32), 0.0, None)
    return np.where(v <= 0.0031308, v * 12.92, 1.055 * v ** (1 / 2.4) - 0.055).astype(np.float32)


def signed_power(v, exponent):
    v = np.asarray(v, np.float32)
    return (np.sign(v) * np.abs(v) ** np.float32(exponent)).astype(np.float32)


def _read_uint8(photo: Photo) -> np.ndarray:
    if photo.source.startswith("scikit-image"):
        import skimage.data

        return np.asarray(Image.open(pathlib.Path(skimage.data.data_dir) / photo.path).convert("RGB"))
    if photo.source.startswith("scipy"):
        return np.frombuffer(bz2.decompress((DATA / "scipy-face.dat").read_bytes()), np.uint8).reshape(768, 1024, 3)
    package = photo.source.split()[1]
    return np.asarray(Image.open(DATA / "debian" / package / photo.path).convert("RGB"))


def load_photo(photo: Photo) -> np.ndarray:
    """The prepared 8-bit sRGB photograph (the ground truth), cached under .data/prepared."""
    cache = DATA / "prepared" / f"{photo.name}_{photo.downscale}.png"
    if cache.exists():
        return np.asarray(Image.open(cache))
    rgb = _read_uint8(photo)
    f = photo.downscale
    if f > 1:
        h, w = rgb.shape[0] // f * f, rgb.shape[1] // f * f
        lin = srgb_to_linear(rgb[:h, :w] / 255.0).reshape(h // f, f, w // f, f, 3).mean(axis=(1, 3))
        rgb = np.round(linear_to_srgb(lin) * 255.0).clip(0, 255).astype(np.uint8)
    if photo.split != TRAINING:
        mh, mw = VALIDATION_MAX
        y0, x0 = max(0, (rgb.shape[0] - mh) // 2), max(0, (rgb.shape[1] - mw) // 2)
        rgb = rgb[y0:y0 + mh, x0:x0 + mw]
    rgb = rgb[: rgb.shape[0] // 6 * 6, : rgb.shape[1] // 6 * 6]  # whole CFA periods for both variants
    cache.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(rgb).save(cache)
    return rgb


def mosaic_planes(rgb, variant_name: str) -> np.ndarray:
    """[..., H, W, 3] -> the 3-plane mosaic: each pixel keeps only the channel of its CFA colour."""
    p = pattern(variant_name)
    H, W = rgb.shape[-3], rgb.shape[-2]
    period = p.shape[0]
    codes = np.tile(p, (H // period + 1, W // period + 1))[:H, :W]
    mask = (codes[..., None] == np.arange(3)).astype(np.float32)
    return (rgb * mask).astype(np.float32)


def linear_mosaic(srgb8: np.ndarray, variant_name: str) -> np.ndarray:
    """The 3-plane linear mosaic of a photograph (summed over the planes: what a camera delivers)."""
    return mosaic_planes(srgb_to_linear(srgb8 / 255.0), variant_name)


def engine_input(srgb8: np.ndarray, variant_name: str) -> np.ndarray:
    """What the engine feeds the network for a photograph: linear mosaic, then signed power 1/2.2."""
    return signed_power(linear_mosaic(srgb8, variant_name), GAMMA)


def colourfulness(srgb8: np.ndarray) -> float:
    """Hasler and Suesstrunk's colourfulness on the 8-bit scale: 0 for greyscale, about 15 for a slightly
    colourful photograph, 45 and more for a colourful one."""
    rgb = srgb8.astype(np.float64)
    rg, yb = rgb[..., 0] - rgb[..., 1], 0.5 * (rgb[..., 0] + rgb[..., 1]) - rgb[..., 2]
    return float(np.hypot(rg.std(), yb.std()) + 0.3 * np.hypot(rg.mean(), yb.mean()))


def _detail(crop) -> float:
    """High-frequency energy; the best of a few candidate crops goes into the batch, so that the many smooth
    out-of-focus regions of the photographs do not dominate training."""
    g = np.sqrt(crop[..., 1])
    return float(np.mean(np.abs(4 * g[1:-1, 1:-1] - g[:-2, 1:-1] - g[2:, 1:-1] - g[1:-1, :-2] - g[1:-1, 2:])))


def box_downscale(linear: np.ndarray, factor: float) -> np.ndarray:
    """Area-averaging resize of a linear [H, W, 3] image by a factor of 1 or more (not only integers)."""
    size = (int(linear.shape[1] / factor), int(linear.shape[0] / factor))
    return np.stack([np.asarray(Image.fromarray(np.ascontiguousarray(linear[..., c])).resize(size, Image.BOX))
                     for c in range(3)], axis=-1)


# Each photograph is also seen smaller, in linear light: finer structure per pixel from the same scenes.
SCALES = (1.0, 1.5, 2.0, 3.0)


class TrainingSampler:
    """Random augmented crops of the photographs of one split, as the engine meets them in varnix-develop.

    The mix is balanced: every photograph is equally likely, whatever its size or detail, and each at a
    random one of the SCALES it is large enough for. Of three candidate crops of that picture the most
    detailed is taken. Augmentation: flips and transposes, red and blue swapped, a camera's broader primaries
    (less saturated than sRGB), a small white-balance error, and exposure; then clipped at 1 as the raw
    developer clips its white-balanced mosaic."""

    def __init__(self, variant_name: str, crop: int, seed: int, split: str = TRAINING, log=print):
        self.variant_name = variant_name
        self.crop = crop
        self.rng = np.random.default_rng(seed)
        self.names, self.levels = [], []
        for photo in photos(split):
            srgb8 = load_photo(photo)
            c = colourfulness(srgb8)
            if split == TRAINING and c < MIN_COLOURFULNESS:
                log(f"  left out {photo.name}: colourfulness {c:.1f} (greyscale)")
                continue
            linear = srgb_to_linear(srgb8 / 255.0)
            levels = [box_downscale(linear, f) if f > 1 else linear for f in SCALES
                      if min(linear.shape[:2]) / f >= crop]
            if not levels:
                log(f"  left out {photo.name}: {linear.shape[1]}x{linear.shape[0]} is smaller than a crop")
                continue
            self.names.append(photo.name)
            self.levels.append(levels)

    def _random_crop(self, im):
        y = self.rng.integers(0, im.shape[0] - self.crop + 1)
        x = self.rng.integers(0, im.shape[1] - self.crop + 1)
        return im[y:y + self.crop, x:x + self.crop]

    def batch(self, size: int, border: int):
        """(planes [N, S, S, 3], target [N, S - 2 border, S - 2 border, 3]), both gamma-encoded."""
        S, rng = self.crop, self.rng
        crops = np.empty((size, S, S, 3), np.float32)
        for i in range(size):
            levels = self.levels[rng.integers(len(self.levels))]
            im = levels[rng.integers(len(levels))]
            c = max((self._random_crop(im) for _ in range(3)), key=_detail)
            if rng.random() < 0.5:
                c = c[:, ::-1]
            if rng.random() < 0.5:
                c = c[::-1]
            if rng.random() < 0.5:
                c = c.transpose(1, 0, 2)
            if rng.random() < 0.5:
                c = c[..., ::-1]
            luminance = c @ np.array([0.2126, 0.7152, 0.0722], np.float32)
            c = luminance[..., None] + np.float32(rng.uniform(0.7, 1.0)) * (c - luminance[..., None])
            gains = np.array([2.0 ** rng.uniform(-0.15, 0.15), 1.0, 2.0 ** rng.uniform(-0.15, 0.15)], np.float32)
            crops[i] = np.clip(c * gains * np.float32(2.0 ** rng.uniform(-1.5, 0.5)), 0.0, 1.0)
        planes = signed_power(mosaic_planes(crops, self.variant_name), GAMMA)
        target = signed_power(crops[:, border:S - border, border:S - border], GAMMA)
        return planes, target


def photos(split: str):
    return [p for p in PHOTOS if p.split == split]
