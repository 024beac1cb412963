"""Trains the demonstration model on the features data.py made, within a time budget.

    train.py WORK_DIR [--minutes M] [--workers W] [--threads T]

W processes (each with T threads, default 3 of 1) take a small batch each and average
their gradients every step: one process scales badly past three threads on a network
this small.

Half of each batch is decoded with timestamps and half after <|notimestamps|>, the two
ways the engine decodes. The position after
<|startoftranscript|> learns the language token, or <|nocaptions|> for audio without
speech (the engine reads its no-speech probability there). Some sequences start with
<|startofprev|> and a few lexicon words, as the engine's hint phrases do.

Every few minutes a greedy pass over a slice of the held-out set prints its word error
rate, and the checkpoint that scored best so far is kept as model.pt (the latest one is
model-last.pt), so a run that overshoots late still exports its best state.

espeak-ng says when it speaks each word, so the encoder is taught where it hears what:
a head on its output (used in training only, never exported) learns the token heard at
each position, each word's span shared among its tokens by their letters, and silence
everywhere else. For the first part of the budget (`--guide-until`) the decoder's
cross-attention is also pulled towards where its next token is heard. Without these the
decoder learnt the templates long before it started to listen.

A clip may hold several sentences, each a segment of its own between timestamps; a
quarter of the batches lay further clips of the language after each one while the window
holds them, and an eighth of the clips are cut between two words at their start or end
(the text with them), as takes that begin late or stop early are.

Batches hold utterances of similar length and the encoder sees them with a random
stretch of the window's padding after them (15 % of the batches see the whole window),
which keeps the model at home with the padded windows the engine feeds it while
spending far less time on padding.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import random
import socket
import sys
import time


def _threads_from_argv(default: int = 1) -> str:
    if "--threads" in sys.argv[:-1]:
        return sys.argv[sys.argv.index("--threads") + 1]
    return str(default)


# torch's threads run the element-wise work and OpenBLAS's threads the products, which
# torch hands to it one at a time: both get the same count. Unbounded, OpenBLAS sizes its
# pool to the whole machine and its threads spin against torch's. The bounds must be set
# before numpy or torch is loaded.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, _threads_from_argv())

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bpe  # noqa: E402
import corpus  # noqa: E402
import features  # noqa: E402
import synth  # noqa: E402
from model import Whisper  # noqa: E402

WINDOW_FRAMES = 1000  # 10 s
DIMS = dict(n_mels=80, audio_positions=WINDOW_FRAMES // 2, d=128, heads=4, enc_layers=3,
            dec_layers=2, text_positions=448)
# Utterances a worker takes a step. Small steps learnt far faster here than large ones,
# per step and per second: three workers of 4 utterances left twelve of 4 (or eight of
# 16) well behind.
BATCH = 4
N_MERGES = 1000
PAIR_SHARE = 0.25
# Share of clips cut between two words at their start or their end, as a take that
# begins late or stops early is.
CUT_SHARE = 0.12
PREV_SHARE = 0.15
# Share of the decoder's input tokens after the prompt replaced by random text tokens:
# the templates of the corpus are easy to learn by heart, and a decoder that cannot trust
# its own history has to listen.
CORRUPT_SHARE = 0.2
# Guided cross-attention: while the decoder's heads have not found the audio, each of
# them is pulled towards where its next token is heard (espeak says when each word is
# spoken); attention further than this many encoder positions (20 ms) away costs.
GUIDE_MARGIN = 1.5
# Weight of the loss that keeps the model unsure of any text over audio without speech.
UNSURE_WEIGHT = 0.5
# Steps a new frame head of a resumed run learns alone (see train()).
HEAD_ALONE_STEPS = 150
# Samples an encoder position stands for.
ENC_HOP = 2 * features.HOP

HINT_WORDS = corpus.TECH + ["Nam", "Lan", "Minh", "Hùng", "KiVo", "Claude", "API", "Docker",
                            "deadline", "meeting", "pull request"]


class Data:
    def __init__(self, work: str, tok: bpe.Tokenizer, seed: int, batch: int = BATCH,
                 rank: int = 0, workers: int = 1, guided: bool = False,
                 corrupt_share: float = CORRUPT_SHARE):
        # Mapped, not read: the workers share one copy in the page cache.
        self.mel = np.load(os.path.join(work, "train_mel.npy"), mmap_mode="r")
        self.batch, self.rank, self.workers = batch, rank, workers
        self.guided = guided  # whether batches carry the guided-attention costs
        self.corrupt_share = corrupt_share
        with open(os.path.join(work, "train_meta.json"), encoding="utf-8") as f:
            self.meta = json.load(f)
        self.tok = tok
        self.silence = tok.special_begin  # the frame class where no token is heard
        self._spoken: dict[str, list] = {}
        # The workers draw the same batch plan (which utterances, how long a window) and
        # take turns within each batch of utterances of similar length, so that no
        # worker waits for another's longer window; the rest they draw on their own.
        self.plan = random.Random(seed)
        self.rng = random.Random(seed + 1000 * rank)
        self.by_lang = {"vi": [], "en": []}
        for i, m in enumerate(self.meta):
            if m["kind"] != "none":
                self.by_lang[corpus.sentence_language(m["kind"])].append(i)

    def frames(self, i):
        m = self.meta[i]
        return np.asarray(self.mel[:, m["offset"]:m["offset"] + m["frames"]], np.float32)

    def segments(self, i, shift=0):
        m = self.meta[i]
        return [((shift + s["start"]) / 16000, (shift + s["end"]) / 16000, s["text"],
                 [None if w is None else (w[0] + shift, w[1] + shift) for w in s["words"]])
                for s in m["segments"]]

    def example(self, i, pair=False):
        """-> (log10 frames, peak, lang or None, segments [(start s, end s, text, the
        (first, end) sample of each spoken word or None)]). A pair batch lays further
        clips of the language after the first while the window holds them."""
        m = self.meta[i]
        fr = self.frames(i)
        if m["kind"] == "none":
            return fr, m["peak"], None, []
        lang = corpus.sentence_language(m["kind"])
        segs = self.segments(i)
        peak = m["peak"]
        if self.rng.random() < CUT_SHARE:
            fr, segs = self.cut(fr, segs)
        if pair:
            for _ in range(self.rng.randint(1, 3)):
                j = self.rng.choice(self.by_lang[lang])
                m2 = self.meta[j]
                if fr.shape[1] + m2["frames"] > WINDOW_FRAMES - 4:
                    break
                shift = fr.shape[1] * features.HOP
                fr = np.concatenate([fr, self.frames(j)], axis=1)
                segs = segs + self.segments(j, shift)
                peak = max(peak, m2["peak"])
        return fr, peak, lang, segs

    def cut(self, fr, segs):
        """A take that starts or ends inside a sentence: the clip cut between two words
        of its first or last sentence, and that sentence's text with it."""
        at_start = self.rng.random() < 0.5
        s, e, text, words = segs[0] if at_start else segs[-1]
        spans = synth.spoken_words(text)
        if len(words) < 3 or len(spans) != len(words):
            return fr, segs
        k = self.rng.randint(1, len(words) - 1)
        if words[k - 1] is None or words[k] is None or words[k][0] <= words[k - 1][1]:
            return fr, segs
        where = (words[k - 1][1] + words[k][0]) // 2
        frame = where // features.HOP
        if at_start:
            rest = [None if w is None else (w[0] - frame * features.HOP, w[1] - frame * features.HOP)
                    for w in words[k:]]
            first = next(w for w in rest if w is not None)
            seg = (first[0] / 16000, e - frame * features.HOP / 16000, text[spans[k][0]:], rest)
            moved = [(a - frame * features.HOP / 16000, b - frame * features.HOP / 16000, t,
                      [None if w is None else (w[0] - frame * features.HOP, w[1] - frame * features.HOP)
                       for w in ws]) for a, b, t, ws in segs[1:]]
            return fr[:, frame:], [seg] + moved
        last = next(w for w in reversed(words[:k]) if w is not None)
        seg = (s, last[1] / 16000, text[:spans[k - 1][1]], words[:k])
        return fr[:, :frame + 2], segs[:-1] + [seg]

    def spoken_tokens(self, text):
        """Each token of encode(" " + text) -> (token, which spoken word of the text it
        is part of or None, how many of its bytes are letters or digits)."""
        if text not in self._spoken:
            words = synth.spoken_words(text)
            out, at = [], -1  # -1: the space in front
            for piece in bpe.pieces(" " + text):
                first = at + len(piece) - len(piece.lstrip())
                at += len(piece)
                w = next((k for k, (a, b) in enumerate(words) if a <= first < b), None)
                for t in self.tok.encode(piece):
                    sound = sum(1 for c in self.tok.vocabulary[t]
                                if (byte := bpe.SYMBOL_TO_BYTE[c]) >= 0x80 or chr(byte).isalnum())
                    out.append((t, w if sound else None, sound))
            self._spoken[text] = out
        return self._spoken[text]

    def token_places(self, seg):
        """[(token, (first, end) encoder position of its share of its word, or None)]
        for the tokens of one segment: a word's tokens share its span by how many
        letters each has."""
        out = []
        items = self.spoken_tokens(seg[2])
        for k, (t, w, sound) in enumerate(items):
            span = None if w is None else seg[3][w]
            if span is None:
                out.append((t, None))
                continue
            mine = [(j, snd) for j, (_, ww, snd) in enumerate(items) if ww == w]
            total = sum(snd for _, snd in mine)
            before = sum(snd for j, snd in mine if j < k)
            a, b = span[0] / ENC_HOP, span[1] / ENC_HOP
            out.append((t, (a + (b - a) * before / total, a + (b - a) * (before + sound) / total)))
        return out

    def sequences(self, lang, segs, places):
        """Token sequences (with timestamps, without): (input tokens, targets, for each
        target the encoder positions it is heard at or None); places: token_places of
        each segment."""
        tok, rng = self.tok, self.rng
        prefix = []
        if rng.random() < PREV_SHARE:
            words = rng.sample(HINT_WORDS, rng.randint(1, 6))
            prefix = [tok.prev] + tok.encode((" " if rng.random() < 0.5 else "") + ", ".join(words))
        speech_lang = lang or rng.choice(["vi", "en"])
        first = tok.lang(speech_lang) if lang else tok.no_speech
        out = []
        for stamps in (True, False):
            prompt = [tok.sot, tok.lang(speech_lang), tok.transcribe]
            if not stamps:
                prompt.append(tok.no_timestamps)
            body = []
            if stamps:
                if not segs:
                    body = [(tok.timestamp(0.0), None)]
                for (s, e, _, _), p in zip(segs, places):
                    body += [(tok.timestamp(s), (s * 50, s * 50))] + p \
                        + [(tok.timestamp(e), (e * 50, e * 50))]
            else:
                body = [x for p in places for x in p]
            seq = prefix + prompt + [t for t, _ in body] + [tok.eot]
            target = [-100] * len(seq)
            heard = [None] * len(seq)
            sot_at = len(prefix)
            target[sot_at] = first
            body_from = sot_at + len(prompt) - 1
            for p in range(body_from, len(seq) - 1):
                target[p] = seq[p + 1]
                if p - body_from < len(body):
                    heard[p] = body[p - body_from][1]
            out.append((seq[:-1], target[:-1], heard[:-1]))
        return out

    def frame_targets(self, places, positions):
        """The token heard at each encoder position (the silence class where none is)."""
        y = np.full(positions, self.silence, np.int64)
        for p in places:
            for t, span in p:
                if span is not None:
                    y[int(round(span[0])):int(round(span[1]))] = t
        return y

    def batches(self):
        """Endless batches: (features [B, 80, L], tokens [B, T], targets [B, T], guide
        costs or None, the token heard at each encoder position [B, L / 2], where the
        text tokens must be equally likely [B, T])."""
        order = list(range(len(self.meta)))
        together = self.batch * self.workers
        while True:
            self.plan.shuffle(order)
            group = together * 40
            batches = []
            for g in range(0, len(order), group):
                chunk = sorted(order[g:g + group], key=lambda i: self.meta[i]["frames"])
                batches += [chunk[k:k + together] for k in range(0, len(chunk), together)]
            self.plan.shuffle(batches)
            for b in batches:
                if len(b) < together // 2:
                    continue
                yield self.assemble(b[self.rank::self.workers])

    def assemble(self, ids):
        # Whole batches of pairs, so that the other batches stay short.
        pair = self.plan.random() < PAIR_SHARE
        ex = [self.example(i, pair) for i in ids]
        longest = max(e[0].shape[1] for e in ex)
        if self.plan.random() < 0.15:
            length = WINDOW_FRAMES
        else:
            length = min(WINDOW_FRAMES, longest + self.plan.randint(20, 160))
        length += length % 2
        mel = np.stack([features.window_features(fr, peak, length) for fr, peak, _, _ in ex])
        # A little frequency masking: voices differ most in where their formants sit.
        for m in mel:
            if self.rng.random() < 0.5:
                w = self.rng.randint(2, 8)
                f0 = self.rng.randint(0, 80 - w)
                m[f0:f0 + w] = m.mean()
        places = [[self.token_places(seg) for seg in e[3]] for e in ex]
        seqs = [self.sequences(lang, segs, pl)[k % 2]
                for k, ((_, _, lang, segs), pl) in enumerate(zip(ex, places))]
        t = max(len(s) for s, _, _ in seqs)
        # Where audio without speech is decoded without timestamps, the first text token
        # is where the engine, which never lets a text begin with the end, makes the
        # model say something: it must be unsure there, so that the no-speech filters
        # (a likely no-speech token and an unlikely text) drop what it says.
        unsure = np.zeros((len(seqs), t), bool)
        for r, ((s, _, _), e) in enumerate(zip(seqs, ex)):
            if e[2] is None and self.tok.no_timestamps in s:
                unsure[r, s.index(self.tok.no_timestamps)] = True
        tokens = np.full((len(seqs), t), self.tok.eot, np.int64)
        targets = np.full((len(seqs), t), -100, np.int64)
        for r, (s, tg, _) in enumerate(seqs):
            tokens[r, :len(s)] = s
            targets[r, :len(tg)] = tg
            for p in range(len(s)):
                # Only body tokens (their predecessor is counted), never the prompt.
                if p > 0 and tg[p - 1] != -100 and s[p] < self.tok.special_begin \
                        and self.rng.random() < self.corrupt_share:
                    tokens[r, p] = self.rng.randrange(self.tok.special_begin)
        positions = length // 2
        guide = self.guide([h for _, _, h in seqs], t, positions) if self.guided else None
        frames = np.stack([self.frame_targets(pl, positions) for pl in places])
        return (torch.from_numpy(mel), torch.from_numpy(tokens), torch.from_numpy(targets),
                guide, torch.from_numpy(frames), torch.from_numpy(unsure))

    @staticmethod
    def guide(heard_of_rows, t, positions):
        """[rows, t, positions] cost of attending to each encoder position from each
        decoder position whose target is heard somewhere: nothing within GUIDE_MARGIN
        of where it is heard, one elsewhere (and zero for targets heard nowhere)."""
        g = np.zeros((len(heard_of_rows), t, positions), np.float32)
        where = np.arange(positions, dtype=np.float32)
        for r, heard in enumerate(heard_of_rows):
            for p, span in enumerate(heard):
                if span is not None:
                    g[r, p] = (where < span[0] - GUIDE_MARGIN) | (where >= span[1] + GUIDE_MARGIN)
        return torch.from_numpy(g)


class Probe:
    """Greedy word error rate on a fixed slice of each held-out set, per language."""

    def __init__(self, manifests: list[str], per_kind: int):
        import data  # espeak-ng renders the held-out audio
        self.items = []
        for path in manifests:
            with open(path, encoding="utf-8") as f:
                items = [json.loads(line) for line in f if line.strip()]
            taken = {}
            name = os.path.basename(path).split(".")[0]
            for it in items:
                if taken.get(it["kind"], 0) < per_kind:
                    taken[it["kind"]] = taken.get(it["kind"], 0) + 1
                    mel = features.log_mel(data.render_heldout(it), WINDOW_FRAMES * features.HOP)
                    self.items.append((f"{name} {it['lang']}", it, mel))

    def wer(self, model, tok) -> dict[str, float]:
        import decode
        import metrics
        rates = {}
        model.eval()
        for key, it, mel in self.items:
            r = decode.greedy(model, tok, mel, it["lang"], timestamps=False, max_tokens=80)
            rates.setdefault(key, metrics.ErrorRate()).add(it["text"], r["text"])
        model.train()
        return {k: r.wer for k, r in rates.items()}


def clip_gradients(parameters, most: float) -> torch.Tensor:
    """Scales the gradients down to a total 2-norm of at most `most`; returns the norm
    before. (torch.nn.utils.clip_grad_norm_ of this torch build now and then returned an
    infinite or NaN norm for gradients that were all finite, which it then multiplied in.)
    """
    grads = [p.grad for p in parameters if p.grad is not None]
    norm = torch.stack([g.double().square().sum() for g in grads]).sum().sqrt()
    if torch.isfinite(norm) and norm > most:
        for g in grads:
            g.mul_(float(most / norm))
    return norm


def save(model, path, frame_head=None):
    """The model (what export.py reads) and the encoder's frame head, which only a
    resumed run needs."""
    ckpt = {"dims": model.dims, "state": model.state_dict()}
    if frame_head is not None:
        ckpt["frame_head"] = frame_head.state_dict()
    torch.save(ckpt, path + ".tmp")
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("work")
    ap.add_argument("--heldout", action="append", default=[],
                    help="held-out manifest for the periodic word error rate (repeatable)")
    ap.add_argument("--probe-minutes", type=float, default=10)
    ap.add_argument("--width", type=int, default=DIMS["d"])
    ap.add_argument("--heads", type=int, default=DIMS["heads"])
    ap.add_argument("--encoder-layers", type=int, default=DIMS["enc_layers"])
    ap.add_argument("--decoder-layers", type=int, default=DIMS["dec_layers"])
    ap.add_argument("--audio-pos-scale", type=float, default=0.0)
    ap.add_argument("--local-heads", action=argparse.BooleanOptionalAction, default=True,
                    help="encoder heads that start out looking a fixed number of frames "
                         "away (4 heads, at most 4 layers)")
    # A strong guide for most of the run: at 1.0 for half of it, the decoder of the loose
    # corpus kept a third of its attention away from what it was saying and guessed.
    ap.add_argument("--guide", type=float, default=3.0,
                    help="weight of the guided cross-attention loss (0: off)")
    ap.add_argument("--guide-until", type=float, default=0.8,
                    help="share of the budget after which the guide is off")
    ap.add_argument("--frame-weight", type=float, default=1.0,
                    help="weight of the loss on the token heard at each encoder position")
    ap.add_argument("--minutes", type=float, default=50)
    ap.add_argument("--threads", type=int, default=1, help="threads of each worker")
    ap.add_argument("--workers", type=int, default=3,
                    help="training processes, each on its own batches; their gradients "
                         "are averaged every step")
    ap.add_argument("--batch", type=int, default=BATCH, help="utterances a worker takes a step")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--corrupt-share", type=float, default=CORRUPT_SHARE,
                    help="share of the decoder's input text tokens replaced at random")
    ap.add_argument("--resume", action="store_true",
                    help="go on from WORK_DIR/model-last.pt with a fresh schedule (and its merges)")
    args = ap.parse_args()
    if args.workers < 1 or args.batch < 1 or args.threads < 1:
        ap.error("--workers, --batch and --threads must be at least 1")
    if args.local_heads and args.heads != 4:
        ap.error("--local-heads needs --heads 4")
    for name in ("train_mel.npy", "train_meta.json"):
        if not os.path.isfile(os.path.join(args.work, name)):
            ap.error(f"{args.work} has no {name}: make the training set with data.py first")

    with open(os.path.join(args.work, "train_meta.json"), encoding="utf-8") as f:
        texts = [m["text"] for m in json.load(f) if m["text"]]
    t_bpe = time.time()
    if not args.resume:
        merges = bpe.train([" " + t for t in texts] + HINT_WORDS, N_MERGES)
        bpe.Tokenizer(merges).save(os.path.join(args.work, "merges.json"))
        print(f"vocabulary: {len(merges)} merges ({time.time() - t_bpe:.0f} s)", flush=True)
    if args.workers == 1:
        train(0, args, None)
        return
    with socket.socket() as s:  # a free port on the loopback for the workers to meet on
        s.bind(("127.0.0.1", 0))
        address = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    torch.multiprocessing.spawn(train, args=(args, address), nprocs=args.workers)


class Workers:
    """The training processes' common ground: worker 0 rules the schedule and everyone
    averages gradients. With one worker every call is a no-op."""

    def __init__(self, rank: int, count: int, address: str | None):
        self.rank, self.count = rank, count
        if count > 1:
            # A worker whose parent is gone (stopped by its process id) stops too.
            import ctypes
            import signal
            ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
            import torch.distributed as dist
            self.dist = dist
            dist.init_process_group("gloo", init_method=address, rank=rank, world_size=count)

    def from_first(self, values: list[float]) -> list[float]:
        if self.count == 1:
            return values
        t = torch.tensor(values, dtype=torch.float64)
        self.dist.broadcast(t, 0)
        return t.tolist()

    def same_start(self, parameters) -> None:
        if self.count > 1:
            for p in parameters:
                self.dist.broadcast(p.data, 0)

    def average(self, parameters, failed: bool) -> bool:
        """Averages the gradients; False when a worker's batch failed (all skip it)."""
        if self.count == 1:
            return not failed
        flat = torch.cat([p.grad.reshape(-1) if p.grad is not None else torch.zeros(p.numel())
                          for p in parameters] + [torch.tensor([1.0 if failed else 0.0])])
        self.dist.all_reduce(flat)
        if flat[-1] > 0:
            return False
        flat /= self.count
        at = 0
        for p in parameters:
            n = p.numel()
            p.grad = flat[at:at + n].view_as(p).clone()
            at += n
        return True


def train(rank: int, args, address: str | None):
    torch.set_num_threads(args.threads)
    torch.set_num_interop_threads(1)
    torch.set_flush_denormal(False)
    torch.manual_seed(args.seed)
    workers = Workers(rank, args.workers, address)
    first = rank == 0
    say = (lambda *a: print(*a, flush=True)) if first else (lambda *a: None)

    tok = bpe.Tokenizer.load(os.path.join(args.work, "merges.json"))
    say(f"vocabulary: {len(tok.vocabulary)} tokens")
    dims = dict(DIMS, d=args.width, heads=args.heads, enc_layers=args.encoder_layers,
                dec_layers=args.decoder_layers, audio_pos_scale=args.audio_pos_scale,
                local=args.local_heads)
    model = Whisper(vocab=len(tok.vocabulary), **dims)
    resumed = torch.load(os.path.join(args.work, "model-last.pt")) if args.resume else None
    if resumed:
        model.load_state_dict(resumed["state"])
    say(f"parameters: {sum(p.numel() for p in model.parameters()) / 1e6:.2f} M, "
        f"{args.workers} worker(s) of {args.threads} threads, {args.batch} utterances each")
    data = Data(args.work, tok, args.seed, args.batch, rank, args.workers, args.guide > 0,
                args.corrupt_share)
    frame_head = torch.nn.Linear(dims["d"], data.silence + 1)
    # A resumed run whose checkpoint has no frame head starts a new one, and for its
    # first steps that head learns alone: its gradients, random at first, would undo
    # what the encoder knows.
    head_alone = 0
    if resumed and "frame_head" in resumed:
        frame_head.load_state_dict(resumed["frame_head"])
    elif resumed:
        head_alone = HEAD_ALONE_STEPS
    params = list(model.named_parameters()) + \
        [("frame." + n, p) for n, p in frame_head.named_parameters()]
    plist = [p for _, p in params]
    workers.same_start(plist)
    decay = [p for n, p in params if p.dim() >= 2]
    no_decay = [p for n, p in params if p.dim() < 2]
    opt = torch.optim.AdamW([{"params": decay, "weight_decay": 0.01},
                             {"params": no_decay, "weight_decay": 0.0}], lr=args.lr,
                            betas=(0.9, 0.98), eps=1e-8)
    stream = data.batches()

    probe = Probe(args.heldout, 10) if args.heldout and first else None
    best = math.inf
    next_probe = args.probe_minutes * 60

    budget = args.minutes * 60
    warmup = 30 if args.resume else 100
    t0 = time.time()
    step = 0
    avg = avg_ce = avg_guide = avg_frame = avg_unsure = None
    while True:
        # The learning rate follows the clock, not a step count: on a shared machine the
        # pace of a step changes several-fold within minutes. Worker 0's clock rules.
        frac = (time.time() - t0) / budget
        frac, = workers.from_first([frac])
        if frac >= 1.0:
            break
        if step < warmup:
            lr = args.lr * (step + 1) / warmup
        else:
            lr = args.lr * (0.03 + 0.97 * 0.5 * (1 + math.cos(math.pi * frac)))
        for g in opt.param_groups:
            g["lr"] = lr
        mel, tokens, targets, guide, frame_y, unsure = next(stream)
        guided = args.guide > 0 and frac < args.guide_until
        for block in model.dec:
            block.cross_attn.keep_weights = guided
        audio = model.encode(mel)
        logits = model.decode(tokens, audio)
        # Only the counted positions enter the loss (no ignore_index: with it this torch
        # build gave non-finite gradients now and then).
        keep = targets.reshape(-1) != -100
        loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1])[keep],
                               targets.reshape(-1)[keep])
        ce_loss = loss
        frame_logits = frame_head(audio.detach() if step < head_alone else audio)
        frame_loss = F.cross_entropy(frame_logits.reshape(-1, frame_logits.shape[-1]),
                                     frame_y.reshape(-1))
        loss = loss + args.frame_weight * frame_loss
        unsure_loss = torch.zeros(())
        if unsure.any():
            # The cross entropy against equal odds for every text token, less its least.
            text_logp = logits[unsure][:, :data.silence].log_softmax(-1)
            unsure_loss = -text_logp.mean() - math.log(data.silence)
            loss = loss + UNSURE_WEIGHT * unsure_loss
        guide_loss = torch.zeros(())
        if guided:
            rows = (guide.sum(-1) > 0).sum().clamp(min=1)
            for block in model.dec:
                w = block.cross_attn.weights  # [B, heads, T, positions]
                guide_loss = guide_loss + (w * guide[:, None]).sum() / (rows * w.shape[1])
            guide_loss = guide_loss / len(model.dec)
            loss = loss + args.guide * guide_loss
        opt.zero_grad(set_to_none=True)
        failed = not torch.isfinite(loss)
        if failed:
            print(f"worker {rank} step {step}: loss is not finite, batch skipped", flush=True)
        else:
            loss.backward()
        if not workers.average(plist, failed):
            continue
        norm = clip_gradients(plist, 1.0)
        if not torch.isfinite(norm):
            say(f"step {step}: gradient is not finite, batch skipped")
            continue
        opt.step()
        step += 1
        mean = lambda a, x: x if a is None else 0.98 * a + 0.02 * x  # noqa: E731
        avg, avg_ce = mean(avg, loss.item()), mean(avg_ce, ce_loss.item())
        avg_guide = mean(avg_guide, guide_loss.item())
        avg_frame = mean(avg_frame, frame_loss.item())
        avg_unsure = mean(avg_unsure, unsure_loss.item())
        if not first:
            continue
        if step % 10 == 0:
            say(f"step {step} loss {avg:.3f} (text {avg_ce:.3f}, frames {avg_frame:.3f}, "
                f"guide {avg_guide:.3f}, unsure {avg_unsure:.3f}) lr {lr:.2e} "
                f"{time.time() - t0:.0f} s")
        if step % 100 == 0:
            save(model, os.path.join(args.work, "model-last.pt"), frame_head)
        if time.time() - t0 >= next_probe or (time.time() - t0) / budget >= 1.0:
            next_probe += args.probe_minutes * 60
            if probe is None:
                save(model, os.path.join(args.work, "model.pt"), frame_head)
                continue
            t_probe = time.time()
            w = probe.wer(model, tok)
            score = sum(w.values()) / len(w)
            kept = score < best
            if kept:
                best = score
                save(model, os.path.join(args.work, "model.pt"), frame_head)
            say(f"step {step}: held-out WER "
                + ", ".join(f"{k} {100 * v:.1f} %" for k, v in sorted(w.items()))
                + f" ({time.time() - t_probe:.0f} s){' kept' if kept else ''}")
            t0 += time.time() - t_probe  # the probe does not eat the training budget
    if first:
        save(model, os.path.join(args.work, "model-last.pt"), frame_head)
        if probe is None:
            save(model, os.path.join(args.work, "model.pt"), frame_head)
        say(f"trained {step} steps in {time.time() - t0:.0f} s "
            f"on {args.workers} x {args.threads} threads")


if __name__ == "__main__":
    main()
