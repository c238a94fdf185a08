# Sourced by the desktop tests (after real_program.sh): one dictation of
# about 600 characters (accents, ß, Greek, CJK, an emoji, a tab and a line
# break) into a multi-line field, compared byte for byte with what arrived
# there and with what History stored, and told truly. The recognition-server
# stand-in gives it through its script: the script exports
# PV_FAKE_WHISPER_SCRIPT=$(long_dictation_script) before the program starts.
# The script sets WORK, DATA and TONE and defines fail and cli.

LONG_TEXT="Dictated at length into a field that takes lines: café, naïve, façade, Ærøskøbing, smörgåsbord, \
Straße and Maßstab, jalapeño and crème brûlée; Greek: Καλημέρα κόσμε, ευχαριστώ πολύ; \
Chinese: 你好世界，今天天气很好，我们去公园散步吧; Japanese: こんにちは世界、ありがとうございます; \
Korean: 안녕하세요 세계; and one emoji 🎤 before a tab."$'\t'"After the tab the sentence goes on until it is \
done here."$'\n'"New line after the break, where the speaker keeps on talking about the weather, the garden, \
the neighbours and their dog, so that the whole of it runs well past what one segment of the server holds \
and it has to wrap the text several times over. Thank you."

# The stand-in's script, empty until a long dictation puts its text there.
long_dictation_script() {
  : >"$WORK/whisper-script" && echo "$WORK/whisper-script"
}

# One dictation by the toggle command of $LONG_TEXT into the focused field
# whose whole text is in the file FIELD (as gtk_paste_target.py --multi-line
# keeps it): the field gains exactly the text and the paste's space after
# it, History stores exactly the text, both the command and the program
# say it was sent or typed, and the user's clipboard, which the command
# CLIPBOARD prints, comes back. The caller has waited until its last
# dictation gave the user's clipboard back, or that dictation's text is
# read as the user's.
#
#   long_dictation_into NAME FIELD CLIPBOARD
long_dictation_into() {
  local name=$1 field=$2 clipboard=$3 before outcomes_before db user
  # Every caller's user has copied something: an empty read is a read that
  # failed on a busy machine, not the user's clipboard.
  read_user() { user=$($clipboard) && [ -n "$user" ]; }
  wait_for 10 read_user || fail "the user's clipboard could not be read before the long text"
  before=$WORK/$name-field-before
  cp "$field" "$before" 2>/dev/null || : >"$before"
  outcomes_before=$(grep -c '"dictation.outcome"' "$DATA/system-audio-trace.log" 2>/dev/null)
  python3 -c 'import json, sys; print(json.dumps({"text": " " + sys.argv[1]}))' "$LONG_TEXT" \
    >>"$PV_FAKE_WHISPER_SCRIPT" || fail "cannot give the stand-in the long text"
  toggle_dictation "$name" "$TONE" 1 || fail "the long dictation did not listen: $(cat "$WORK/$name-start.out")"
  [ "$STOP_CODE" -eq 0 ] || fail "the long dictation ended with $STOP_CODE: $(cat "$WORK/$name-stop.out")"
  long_arrived() {
    python3 - "$before" "$field" "$LONG_TEXT " <<'PY'
import sys
before, after = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
sys.exit(0 if after == before + sys.argv[3].encode() else 1)
PY
  }
  wait_for 20 long_arrived || fail "the long text did not arrive byte for byte: $(long_text_difference "$before" "$field")"
  told_more() { [ "$(grep -c '"dictation.outcome"' "$DATA/system-audio-trace.log" 2>/dev/null)" -gt "$1" ]; }
  wait_for 10 told_more "$outcomes_before" || fail "the long dictation told no outcome"
  grep '"dictation.outcome"' "$DATA/system-audio-trace.log" | tail -n 1 | grep -qE '"(typed|sent)": *true' ||
    fail "the long text arrived but the program told it as not typed"
  sed 's/\x1b\[[0-9;]*m//g' "$WORK/$name-stop.out" | grep -q "text \(sent to\|typed\)" ||
    fail "the long text arrived but the command said: $(cat "$WORK/$name-stop.out")"
  db=$(find "$DATA" -name history.db -print -quit)
  stored() {
    python3 - "$db" "$LONG_TEXT" <<'PY'
import sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=5)
rows = db.execute("SELECT text, typed, not_typed_reason FROM transcriptions WHERE text LIKE 'Dictated at length%'").fetchall()
sys.exit(0 if len(rows) == 1 and rows[0][0] == sys.argv[2] and rows[0][1] != 0 and not rows[0][2] else 1)
PY
  }
  wait_for 15 stored || fail "History did not store the long text as it arrived: $(sqlite3 -readonly "$db" \
    "SELECT quote(text), typed, not_typed_reason FROM transcriptions WHERE text LIKE 'Dictated at length%';")"
  clipboard_back() { [ "$($clipboard)" = "$user" ]; }
  wait_for 10 clipboard_back || fail "the user's clipboard did not come back after the long text: '$($clipboard)'"
  echo "$name: the long text ($(printf '%s' "$LONG_TEXT" | wc -m) characters, tab and line break kept)" \
    "arrived and was stored byte for byte; the command said: $(sed 's/\x1b\[[0-9;]*m//g' "$WORK/$name-stop.out" | tr -s ' \n' ' ')"
}

# Where what arrived first differs from what was dictated.
long_text_difference() {
  python3 - "$1" "$2" "$LONG_TEXT " <<'PY'
import sys
before, after = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read()
got = after[len(before):] if after.startswith(before) else after
want = sys.argv[3].encode()
at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
print("%d of %d bytes; from byte %d: got %r, wanted %r" % (len(got), len(want), at, got[at:at + 40], want[at:at + 40]))
PY
}
