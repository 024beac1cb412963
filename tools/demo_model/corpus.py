"""Dictation-like sentences from templates over a fixed lexicon.

A sentence is a list of chunks (text, language): Vietnamese sentences carry their English
product and technical words as "en" chunks, so that each part can be spoken by a voice of
its own language, the way a Vietnamese speaker switches into English for those words.
The written form (the training target) is the chunks joined with single blanks.

Templates are plain strings: {SLOT} is filled from the lexicon, <...> marks an English
span inside a Vietnamese template or slot value.
"""

from __future__ import annotations

import random
import re

# --- Vietnamese lexicon -----------------------------------------------------------------
NGUOI = ["anh Nam", "chị Lan", "em Minh", "bạn Hùng", "cô Hoa", "thầy Tuấn", "chị Mai",
         "anh Dũng", "mọi người", "cả nhóm", "sếp", "khách hàng", "bạn Linh", "anh Quang",
         "chị Thảo", "em Hà", "anh Long", "chị Ngọc"]
XUNG = ["em", "anh", "mình", "tôi", "chúng ta", "chị", "bọn em", "tụi mình"]
THOI_GIAN = ["hôm nay", "ngày mai", "sáng mai", "chiều nay", "tối nay", "tuần sau",
             "thứ hai", "thứ ba", "thứ sáu", "cuối tuần", "bây giờ", "lát nữa", "sáng nay",
             "hôm qua", "tháng sau", "đầu tuần", "cuối tháng"]
GIO = ["{H} giờ sáng", "{H} giờ chiều", "{H} giờ {PHUT} phút", "{H} giờ tối", "{H} giờ rưỡi",
       "{H} giờ đúng"]
VIEC = ["gửi báo cáo", "họp nhóm", "kiểm tra thư", "cập nhật tài liệu", "sửa lỗi",
        "viết tài liệu", "gọi điện cho khách hàng", "đặt lịch họp", "xem lại hợp đồng",
        "chuẩn bị bài thuyết trình", "trả lời tin nhắn", "làm báo giá", "nộp hồ sơ",
        "dọn dẹp mã nguồn", "đọc tài liệu", "viết kế hoạch", "chạy thử", "cài đặt phần mềm",
        "sao lưu dữ liệu", "xử lý đơn hàng", "đi ăn trưa", "đón con", "mua vé máy bay",
        "thanh toán hóa đơn", "ký hợp đồng", "học tiếng Anh"]
VIEC_EN = ["<review> lại <code>", "<deploy> lên <server>", "<push> lên <GitHub>",
           "<merge> cái <pull request>", "<test> lại <API>", "<build> lại <Docker image>",
           "chạy <Docker>", "mở <Claude Code>", "hỏi <ChatGPT>", "gửi <email>",
           "<update> <database>", "<check> <log>", "<fix bug>", "tạo <branch> mới",
           "viết <unit test>", "<commit> <code>", "mở <terminal>", "<share> <file> lên <Slack>",
           "đặt <meeting> trên <Zoom>", "sửa <slide>", "cập nhật <Jira>", "viết <prompt>"]
TECH = ["ChatGPT", "Docker", "Claude Code", "GitHub", "Python", "Slack", "Google Docs",
        "Excel", "Zoom", "Jira", "Notion", "Figma", "Kubernetes", "JavaScript", "React",
        "Linux", "Windows", "Gmail", "YouTube", "Visual Studio Code", "Postgres", "AWS"]
DO_VAT = ["cái máy tính", "điện thoại", "tài liệu", "hợp đồng", "báo cáo", "bản kế hoạch",
          "dữ liệu", "mật khẩu", "tài khoản", "hóa đơn", "đơn hàng", "phần mềm", "trang web",
          "bài thuyết trình", "cái máy in"]
TINH = ["rất tốt", "hơi chậm", "bị lỗi", "ổn rồi", "xong rồi", "chưa xong", "quá lâu",
        "khá nhanh", "đẹp lắm", "hơi khó", "dễ dùng", "bị hỏng"]
DIA_DIEM = ["văn phòng", "quán cà phê", "phòng họp", "nhà", "công ty", "Hà Nội", "Sài Gòn",
            "Đà Nẵng", "sân bay", "trường học"]
DEM_VI = ["ừm", "à", "ờ"]
LENH = ["dịch sang tiếng Anh", "dịch ra tiếng Anh", "dịch sang tiếng Việt",
        "dịch ra tiếng Việt", "viết gọn", "rút gọn", "làm gọn", "tóm tắt", "viết lại",
        "sửa lại", "sửa chính tả", "trang trọng hơn", "lịch sự hơn", "thân thiện hơn",
        "gạch đầu dòng"]
LOI_MO = ["", "", "em ơi, ", "hãy ", "giúp anh "]
DAN_THEM = ["", "", "cho trang trọng", "ngắn thôi", "giữ ý chính", "cho khách hàng",
            "ba ý chính", "cho dễ hiểu", "đoạn này"]
GO_TAT = ["địa chỉ nhà", "chữ ký thư", "số tài khoản", "địa chỉ công ty", "lịch làm việc",
          "số điện thoại", "thông tin chuyển khoản"]

VI_TEMPLATES = [
    "{XUNG} sẽ {VIEC} vào {THOI_GIAN}.",
    "{THOI_GIAN} {XUNG} cần {VIEC} trước {GIO}.",
    "{NGUOI} ơi, {XUNG} đã {VIEC} chưa?",
    "Nhờ {NGUOI} {VIEC} giúp em nhé.",
    "{DEM}, {XUNG} nghĩ là {DO_VAT} {TINH}.",
    "Cuộc họp {THOI_GIAN} bắt đầu lúc {GIO} ở {DIA_DIEM}.",
    "{XUNG} đang ở {DIA_DIEM}, {N} phút nữa sẽ tới.",
    "{DO_VAT} này {TINH}, {XUNG} sẽ kiểm tra lại.",
    "Chào {NGUOI}, {THOI_GIAN} mình {VIEC} nhé.",
    "{XUNG} cần khoảng {N} ngày để {VIEC}.",
    "Giá là {N} nghìn đồng.",
    "Tổng cộng là {N} triệu đồng.",
    "{XUNG}, {DEM}, muốn {VIEC} {THOI_GIAN}.",
    "À, {XUNG} quên {VIEC} rồi.",
    "{NGUOI} gọi lại cho em lúc {GIO} nhé.",
    "Hẹn {NGUOI} {GIO} {THOI_GIAN} ở {DIA_DIEM}.",
    "Ừm, {DO_VAT} {TINH} nên {XUNG} phải {VIEC}.",
    "Có {N} người trong {DIA_DIEM}.",
    "{THOI_GIAN} {XUNG} bận, {XUNG} sẽ {VIEC} sau.",
    "Cảm ơn {NGUOI} đã {VIEC}.",
    "{XUNG} không biết {DO_VAT} ở đâu.",
    "Tại sao {DO_VAT} lại {TINH}?",
    "Bạn có thể {VIEC} giúp mình không?",
    "{XUNG} muốn đặt {N} phòng cho {THOI_GIAN}.",
    "{LENH_CAU}",
    "{GO_TAT_CAU}",
]

MIX_TEMPLATES = [
    "{XUNG} đang dùng <{TECH}> để {VIEC}.",
    "{THOI_GIAN} {XUNG} sẽ {VIEC_EN} nhé.",
    "Anh ơi, <{TECH}> bị lỗi rồi, {XUNG} đang {VIEC_EN}.",
    "Cho em {N} phút để {VIEC_EN}.",
    "{DEM}, {XUNG} nghĩ mình nên {VIEC_EN} trước {GIO}.",
    "Nhờ {NGUOI} {VIEC_EN} giúp em.",
    "Cái <{TECH}> này {TINH}.",
    "Em hỏi <ChatGPT> rồi, nó bảo là {DO_VAT} {TINH}.",
    "<Deadline> của {DO_VAT} là {THOI_GIAN}.",
    "{XUNG} gửi <link> <{TECH}> cho {NGUOI} rồi nhé.",
    "{XUNG} dùng <{TECH}> và <{TECH}> mỗi ngày.",
    "{NGUOI} ơi, {VIEC_EN} chưa?",
    "{THOI_GIAN} có <meeting> với {NGUOI} lúc {GIO}.",
    "À, nhớ {VIEC_EN} trước khi {VIEC}.",
    "{XUNG}, {DEM}, đang cài <{TECH}> trên máy mới.",
    "Mở <{TECH}> lên rồi {VIEC_EN}.",
    "<{TECH}> chạy {TINH} quá.",
    "Em vừa {VIEC_EN} xong, {NGUOI} xem giúp em.",
]

# --- English lexicon ---------------------------------------------------------------------
PERSON = ["John", "Sarah", "Mike", "Emma", "David", "Lisa", "the team", "everyone",
          "my manager", "the client", "Alex", "Kevin", "Anna", "Tom", "Rachel"]
TIME_EN = ["today", "tomorrow", "tomorrow morning", "this afternoon", "tonight", "next week",
           "on Monday", "on Tuesday", "on Friday", "this weekend", "right now", "later today",
           "next month", "this morning", "yesterday"]
CLOCK = ["{H} am", "{H} pm", "{H} o'clock", "{H}:30", "{H}:15", "{H}:45", "noon"]
ACTION = ["send the report", "review the code", "fix the bug", "update the documentation",
          "schedule a meeting", "check the logs", "deploy the server", "push the changes",
          "merge the pull request", "write unit tests", "restart Docker", "open a new issue",
          "call the client", "prepare the slides", "reply to the email", "back up the database",
          "install the update", "clean up the code", "test the API", "build the Docker image",
          "book a flight", "pay the invoice", "sign the contract", "order lunch",
          "read the documentation", "create a new branch"]
OBJ = ["the report", "the build", "the server", "the database", "the website", "the app",
       "the meeting", "the contract", "the invoice", "the presentation", "the laptop",
       "my password", "the deadline", "the printer", "the new design"]
ADJ = ["broken", "ready", "done", "too slow", "working now", "still failing", "much better",
       "almost finished", "really good", "a bit confusing", "fine"]
PLACE = ["the office", "the meeting room", "home", "the coffee shop", "New York", "London",
         "the airport", "the hotel"]
FILL_EN = ["Um", "Uh"]

EN_TEMPLATES = [
    "Can you {ACTION} {TIME}?",
    "I will {ACTION} {TIME}.",
    "Please {ACTION} before {CLOCK}.",
    "{PERSON}, could you {ACTION} for me?",
    "I'm using {TECH} to {ACTION}.",
    "The meeting starts at {CLOCK} in {PLACE}.",
    "{FILL}, I think {OBJ} is {ADJ}.",
    "Let's {ACTION} {TIME}.",
    "{TECH} is {ADJ} again.",
    "I need about {N} minutes to {ACTION}.",
    "Thanks {PERSON}, {OBJ} looks {ADJ}.",
    "Ask {TECH} how to {ACTION}.",
    "We have {N} new messages on {TECH}.",
    "{FILL}, can we move the meeting to {CLOCK}?",
    "Open {TECH} and {ACTION}.",
    "Did {PERSON} {ACTION} {TIME}?",
    "It costs {N} dollars.",
    "I'm at {PLACE}, I'll be there in {N} minutes.",
    "Remind me to {ACTION} at {CLOCK}.",
    "{OBJ} is {ADJ}, so I need to {ACTION}.",
    "Tell {PERSON} that {OBJ} is {ADJ}.",
    "We should use {TECH} and {TECH} for this.",
    "Why is {OBJ} {ADJ}?",
    "I sent {N} emails to {PERSON} {TIME}.",
    "Let me {ACTION} first, {FILL_LOW}, then we talk.",
    "Meet me at {PLACE} at {CLOCK}.",
]


def _number(rng: random.Random) -> str:
    return str(rng.choice(list(range(2, 21)) + [25, 30, 40, 45, 50, 60, 100]))


class Generator:
    """Draws sentences; the same seed gives the same sequence."""

    def __init__(self, seed: int):
        self.rng = random.Random(seed)

    def _fill(self, template: str, lang: str) -> str:
        rng = self.rng

        def slot(m):
            name = m.group(1)
            vi = lang != "en"
            if name == "N":
                return _number(rng)
            if name == "H":
                return str(rng.randint(1, 12))
            if name == "PHUT":
                return str(rng.choice([5, 10, 15, 20, 30, 45]))
            if name == "GIO":
                return self._fill(rng.choice(GIO), lang)
            if name == "CLOCK":
                return self._fill(rng.choice(CLOCK), lang)
            if name == "DEM":
                return rng.choice(DEM_VI)
            if name == "FILL":
                return rng.choice(FILL_EN)
            if name == "FILL_LOW":
                return rng.choice(FILL_EN).lower()
            if name == "TECH":
                return rng.choice(TECH) if not vi else rng.choice(TECH)
            if name == "LENH_CAU":
                extra = rng.choice(DAN_THEM)
                return (rng.choice(LOI_MO) + rng.choice(LENH) + (" " + extra if extra else "")
                        + ".")
            if name == "GO_TAT_CAU":
                return rng.choice(GO_TAT) + "."
            if name == "VIEC_EN":
                return rng.choice(VIEC_EN)
            table = {"NGUOI": NGUOI, "XUNG": XUNG, "THOI_GIAN": THOI_GIAN, "VIEC": VIEC,
                     "DO_VAT": DO_VAT, "TINH": TINH, "DIA_DIEM": DIA_DIEM,
                     "PERSON": PERSON, "TIME": TIME_EN, "ACTION": ACTION, "OBJ": OBJ,
                     "ADJ": ADJ, "PLACE": PLACE}[name]
            return rng.choice(table)

        return re.sub(r"\{([A-Z_]+)\}", slot, template)

    def sentence(self, kind: str) -> tuple[str, list[tuple[str, str]]]:
        """kind: "vi", "mix" or "en" -> (written text, spoken chunks); lang of the whole
        sentence is "en" for "en", else "vi"."""
        rng = self.rng
        if kind == "en":
            text = self._fill(rng.choice(EN_TEMPLATES), "en")
            text = _capitalise(text)
            return text, [(text, "en")]
        template = rng.choice(VI_TEMPLATES if kind == "vi" else MIX_TEMPLATES)
        raw = self._fill(template, "vi")
        return _spans_of(_capitalise_marked(raw))


def _capitalise(text: str) -> str:
    return text[:1].upper() + text[1:]


def _capitalise_marked(text: str) -> str:
    if text.startswith("<"):
        return "<" + _capitalise(text[1:])
    return _capitalise(text)


KINDS = ("vi", "mix", "en")


def sentence_language(kind: str) -> str:
    return "en" if kind == "en" else "vi"


if __name__ == "__main__":
    g = Generator(1)
    for k in KINDS:
        for _ in range(8):
            print(k, g.sentence(k))


# --- sentences no template shapes -------------------------------------------------------
# Templates alone taught the model to answer with the nearest sentence they make: it
# learnt their word order instead of listening. These draws put the same lexicon in
# orders no template fixes, so the only way to get them right is to hear each word.

VI_GLUE = ["và", "nhưng", "thì", "là", "của", "với", "cho", "để", "đã", "sẽ", "đang",
           "không", "có", "rất", "cần", "muốn", "nên", "phải", "rồi", "nhé", "lại", "mới",
           "này", "đó", "ở", "lúc", "trước", "sau", "khi", "ơi", "giúp", "chưa", "xong",
           "nữa", "cũng", "đi", "hết", "mọi", "bị", "được", "gì", "đâu", "nào", "vì", "từ",
           "mà", "đừng", "đều", "hay", "hoặc", "nếu", "chỉ", "vẫn", "ai"]
EN_GLUE = ["and", "but", "the", "a", "to", "for", "with", "is", "are", "was", "will",
           "can", "could", "should", "please", "then", "so", "at", "in", "on", "of",
           "not", "it", "we", "I", "you", "they", "my", "our", "this", "that", "new",
           "now", "again", "also", "maybe", "why", "how", "when", "all", "more", "first",
           "people", "want", "if", "or", "just", "still", "who", "what", "here", "there"]
VI_PHRASES = [NGUOI, XUNG, THOI_GIAN, VIEC, DO_VAT, TINH, DIA_DIEM, DEM_VI, LENH, GO_TAT]
EN_PHRASES = [PERSON, TIME_EN, ACTION, OBJ, ADJ, PLACE, TECH]


def _words_of(table) -> list[str]:
    """The single words of lexicon entries and templates; a word written with a capital
    only because it starts an entry is lowercased, names keep theirs."""
    named = set()
    for entry in table:
        for w in re.sub(r"[<>]|\{[A-Z_]+\}", " ", entry).split()[1:]:
            if w[:1].isupper():
                named.add(w.strip(",.?!"))
    out = []
    for entry in table:
        for w in re.sub(r"[<>]|\{[A-Z_]+\}", " ", entry).split():
            w = w.strip(",.?!")
            if w and w not in named and w != "I":
                w = w[:1].lower() + w[1:]
            if w and w not in out:
                out.append(w)
    return out


VI_WORDS = _words_of(NGUOI + XUNG + THOI_GIAN + VIEC + DO_VAT + TINH + DIA_DIEM + LENH
                     + GO_TAT + DAN_THEM + VI_GLUE + [re.sub(r"<[^>]*>", " ", t)
                                                     for t in VI_TEMPLATES + MIX_TEMPLATES])
EN_WORDS = _words_of(PERSON + TIME_EN + ACTION + OBJ + ADJ + PLACE + EN_GLUE + EN_TEMPLATES)
TECH_WORDS = TECH + ["pull request", "deploy", "server", "code", "review", "merge", "push",
                     "commit", "branch", "email", "meeting", "deadline", "link", "log",
                     "database", "API", "file", "slide", "prompt", "unit test", "terminal",
                     "Docker image", "update", "check", "test", "build", "fix bug", "share"]


class LooseGenerator:
    """Sentences from the lexicon under a loose grammar: phrases of the lexicon in any
    order with the small words between them, or a chain of single words; technical words
    and numbers may land anywhere. Same seed, same sequence."""

    def __init__(self, seed: int):
        self.rng = random.Random(seed)
        self.fill = Generator(seed + 1)

    def _number_or_time(self, lang: str) -> str:
        rng = self.rng
        r = rng.random()
        if r < 0.5:
            return _number(rng)
        return self.fill._fill(rng.choice(CLOCK if lang == "en" else GIO), lang)

    def _piece(self, lang: str, mix: bool) -> str:
        """One unit: a phrase, a small word, a number, or (in mixed speech) <English>."""
        rng = self.rng
        r = rng.random()
        if mix and r < 0.25:
            return "<" + rng.choice(TECH_WORDS) + ">"
        if r < 0.35:
            return rng.choice(VI_GLUE if lang == "vi" else EN_GLUE)
        if r < 0.45:
            return self._number_or_time(lang)
        if lang == "en" and r < 0.52:
            return rng.choice(TECH)
        if lang == "vi" and r < 0.5:
            return rng.choice(VIEC_EN) if mix else rng.choice(VIEC)
        table = rng.choice(VI_PHRASES if lang == "vi" else EN_PHRASES)
        return rng.choice(table)

    def _word_chain(self, lang: str, mix: bool) -> list[str]:
        rng = self.rng
        words = VI_WORDS if lang == "vi" else EN_WORDS
        out = []
        for _ in range(rng.randint(3, 12)):
            r = rng.random()
            if mix and r < 0.2:
                out.append("<" + rng.choice(TECH_WORDS) + ">")
            elif r < 0.08:
                out.append(self._number_or_time(lang))
            elif lang == "en" and r < 0.14:
                out.append(rng.choice(TECH))
            else:
                out.append(rng.choice(words))
        return out

    def sentence(self, kind: str) -> tuple[str, list[tuple[str, str]]]:
        rng = self.rng
        lang = sentence_language(kind)
        mix = kind == "mix"
        if rng.random() < 0.55:
            parts = [self._piece(lang, mix) for _ in range(rng.randint(2, 6))]
        else:
            parts = self._word_chain(lang, mix)
        if mix and not any(p.startswith("<") for p in parts):
            parts.insert(rng.randrange(len(parts) + 1), "<" + rng.choice(TECH_WORDS) + ">")
        # Commas now and then between parts, and the end of a sentence or a question.
        raw = ""
        for k, p in enumerate(parts):
            if k:
                raw += ", " if rng.random() < 0.12 else " "
            raw += p
        raw += "?" if rng.random() < 0.15 else "."
        return _chunks_of(raw, lang)


def _chunks_of(raw: str, lang: str) -> tuple[str, list[tuple[str, str]]]:
    """A sentence with <English> spans -> (written text, spoken chunks)."""
    raw = re.sub(r"\s+", " ", raw).strip()
    raw = _capitalise_marked(raw)
    if lang == "en":
        text = raw.replace("<", "").replace(">", "")
        return text, [(text, "en")]
    return _spans_of(raw)


def _spans_of(raw: str) -> tuple[str, list[tuple[str, str]]]:
    """A Vietnamese sentence with <English> spans -> (written text, spoken chunks)."""
    chunks = []
    for part in re.split(r"(<[^>]*>)", raw):
        if not part.strip():
            continue
        if part.startswith("<"):
            chunks.append((part[1:-1], "en"))
        else:
            chunks.append((part.strip(), "vi"))
    # Adjacent English spans ("<push> lên <GitHub>" aside) are one breath.
    merged: list[tuple[str, str]] = []
    for text, lang in chunks:
        if merged and merged[-1][1] == lang:
            merged[-1] = (merged[-1][0] + " " + text, lang)
        else:
            merged.append((text, lang))
    written = " ".join(t for t, _ in merged)
    written = re.sub(r" ([,.?!])", r"\1", written)
    return written, merged
