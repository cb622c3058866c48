#!/usr/bin/env bash
# End-to-end check of spiral_plot: a seeded picture is the same bytes on every run and at every
# thread count, it is well-formed XML with one circle per data point in its label's colour and
# cells that tile the plot square, a bad command line exits 2 and writes nothing, and a failed
# write leaves no temporary file and no changed file behind.
set -u
program=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/check.sh"
differ() { ! cmp -s "$1" "$2"; }

# The palette of the first four labels and their cell tones (72% of the way to white).
colours=("#1f77b4" "#d62728" "#2ca02c" "#ff7f0e")
tones=("#c0d8ea" "#f3c2c2" "#c3e4c3" "#ffdbbb")

small=(--points 7 --classes 4 --grid 20)
"$program" --seed 11 "${small[@]}" --out a.svg >a.out 2>a.err
expect "a seeded run exits 0" same "$?" 0
expect "a run says what it wrote" same "$(cat a.out)" "spiral_plot: wrote a.svg"
expect "a run is silent on standard error" same "$(cat a.err)" ""
"$program" "${small[@]}" --out b.svg --seed 11 >/dev/null 2>&1
expect "the same seed gives byte-identical files" cmp -s a.svg b.svg
"$program" --seed 12 "${small[@]}" --out c.svg >/dev/null 2>&1
expect "another seed gives another picture" differ a.svg c.svg
"$program" "${small[@]}" --out d.svg >/dev/null 2>&1
"$program" "${small[@]}" --out e.svg >/dev/null 2>&1
expect "without a seed two runs differ" differ d.svg e.svg

# 60 x 60 cells are 3600 rows per product, enough for the parallel loops at any thread count.
OMP_NUM_THREADS=1 "$program" --seed 5 --grid 60 --out one.svg >/dev/null 2>&1
"$program" --seed 5 --grid 60 --out many.svg >/dev/null 2>&1
expect "one thread and the default thread count draw the same bytes" cmp -s one.svg many.svg
# --threads as spiral_train's: the same bytes at one thread, at three and at the default.
for t in 1 3; do
    "$program" --seed 5 --grid 60 --threads $t --out threads$t.svg >threads$t.out 2>&1
    expect "--threads $t exits 0" same "$?" 0
    expect "--threads $t draws the bytes of the default count" cmp -s threads$t.svg many.svg
done

if command -v xmllint >/dev/null; then
    expect "the file is well-formed XML" xmllint --noout a.svg
else
    expect "xmllint is installed (libxml2-utils)" false
fi
expect "the root is an SVG element" grep -q '^<svg xmlns="http://www.w3.org/2000/svg" ' a.svg
expect "the title says the network is untrained" grep -q '<title>[^<]*untrained' a.svg

expect "7 x 4 point circles" same "$(grep -c '<circle class="point ' a.svg)" 28
expect "point and legend circles only" same "$(grep -c '<circle' a.svg)" 32
for k in 0 1 2 3; do
    expect "7 circles for label $k" same "$(grep -c "<circle class=\"point label-$k\"" a.svg)" 7
    expect "label $k circles are ${colours[k]}" \
        same "$(grep "<circle class=\"point label-$k\"" a.svg | grep -c "fill=\"${colours[k]}\"")" 7
done
# Every centre inside the 600-pixel plot square at (72, 84).
expect "every point inside the plot" awk -F'"' '/<circle class="point / {
        for (f = 1; f < NF; f++) { if ($f ~ / cx=$/) x = $(f + 1); if ($f ~ / cy=$/) y = $(f + 1) }
        if (x < 72 || x > 672 || y < 84 || y > 684) { print "  outside: " $0; bad = 1 } }
    END { exit bad }' a.svg

# The box is a square 1.1 times the wider spread of the data, centred on it: along the wider
# axis the outermost points sit 0.05 / 1.1 * 600 = 27.27 pixels inside the frame, and along the
# other axis they are centred on the plot's middle (x = 372, y = 384). The extents printed under
# and beside the plot span the same length on both axes.
geometry() {  # geometry FILE
    awk -F'"' '
        function near(a, b) { return a - b < 0.011 && b - a < 0.011 }
        /<circle class="point / {
            for (f = 1; f < NF; f++) {
                if ($f ~ / cx=$/) x = $(f + 1)
                if ($f ~ / cy=$/) y = $(f + 1) }
            if (n++ == 0) { x0 = x1 = x; y0 = y1 = y }
            if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y }
        /<text x="72" y="704">/ { split($0, t, /[<>]/); ex0 = t[3] }
        /<text x="672" y="704" / { split($0, t, /[<>]/); ex1 = t[3] }
        /<text x="64" y="684" / { split($0, t, /[<>]/); ey0 = t[3] }
        /<text x="64" y="94" / { split($0, t, /[<>]/); ey1 = t[3] }
        END {
            wide_x = near(x0, 99.27) && near(x1, 644.73) && near((y0 + y1) / 2, 384)
            wide_y = near(y0, 111.27) && near(y1, 656.73) && near((x0 + x1) / 2, 372)
            if (!wide_x && !wide_y) {
                print "  points span x " x0 ".." x1 ", y " y0 ".." y1; bad = 1 }
            if (ex1 - ex0 <= 0 || !near(ex1 - ex0, ey1 - ey0)) {
                print "  extents x " ex0 ".." ex1 ", y " ey0 ".." ey1; bad = 1 }
            exit bad }' "$1"
}
expect "the box is a square around the points with a 5% margin" geometry a.svg

# The cells: per row, runs that end to end cover exactly 600 pixels from x = 72, in cell tones.
cells() {  # cells FILE: the <rect> lines of the cell group
    awk '/^<g id="cells"/ { on = 1; next } on && /^<\/g>/ { exit } on' "$1"
}
tiles() {  # tiles FILE ROWS TONES...: the cells tile the plot square in ROWS rows
    local file=$1 rows=$2
    shift 2
    cells "$file" | awk -F'"' -v rows="$rows" -v tones="$*" '
        BEGIN { n = split(tones, t, " "); for (i = 1; i <= n; i++) ok[t[i]] = 1 }
        { x = $2; y = $4; w = $6; h = $8; fill = $10
          if (!(fill in ok)) { print "  not a cell tone: " $0; bad = 1 }
          if (!(y in next_x)) { next_x[y] = 72; count++ }
          if (x - next_x[y] > 1e-6 || next_x[y] - x > 1e-6) {
              print "  gap or overlap at: " $0; bad = 1 }
          next_x[y] = x + w; height[y] = h }
        END { if (count != rows) { print "  " count " rows, expected " rows; bad = 1 }
              area = 0
              for (y in next_x) { if (next_x[y] - 672 > 1e-6 || 672 - next_x[y] > 1e-6) {
                  print "  row at y=" y " ends at " next_x[y]; bad = 1 }; area += 600 * height[y] }
              if (area - 360000 > 1e-3 || 360000 - area > 1e-3) { print "  area " area; bad = 1 }
              exit bad }'
}
expect "20 rows of cells tile the plot in the four tones" tiles a.svg 20 "${tones[@]}"
expect "at most one rectangle per cell" [ "$(cells a.svg | wc -l)" -le 400 ]

# One class: every cell is class 0, so each row merges into a single 600-pixel rectangle.
"$program" --seed 2 --classes 1 --grid 20 --out single.svg >/dev/null 2>&1
whole_row='x="72" y="[0-9.]*" width="600" height="[0-9.]*" fill="#c0d8ea"'
expect "one class gives one rectangle per row" same "$(cells single.svg | grep -c "$whole_row")" 20
expect "one class gives nothing else in the cells" same "$(cells single.svg | wc -l)" 20

# One point is its own bounding box: the square is centred on it, so it lands in the middle of
# the plot, (72 + 300, 84 + 300), and the single cell fills the square.
"$program" --seed 3 --points 1 --classes 1 --grid 1 --out tiny.svg >/dev/null 2>&1
expect "a single point sits at the centre" \
    grep -q '<circle class="point label-0" cx="372.00" cy="384.00" ' tiny.svg
expect "a single cell fills the plot" \
    same "$(cells tiny.svg)" '<rect x="72" y="84" width="600" height="600" fill="#c0d8ea"/>'

# The defaults: spiral.svg in the current folder, 100 points of 3 classes, 200 rows of cells.
mkdir defaults
(cd defaults && "$program" --seed 9 >/dev/null 2>&1)
expect "the default file is spiral.svg" [ -f defaults/spiral.svg ]
expect "100 x 3 point circles by default" \
    same "$(grep -c '<circle class="point ' defaults/spiral.svg 2>/dev/null)" 300
expect "200 rows of cells by default" tiles defaults/spiral.svg 200 "${tones[@]:0:3}"

# Bad command lines: status 2, one line on standard error, no output, nothing written or
# replaced, and no temporary file left.
bad_cases=(
    "--bogus" "-x" "stray" "--points" "--points abc" "--points 0" "--points -3" "--points 100001"
    "--points 99999999999999999999" "--classes 0" "--classes 13" "--grid 0" "--grid 2001"
    "--grid 1e3" "--grid=" "--seed -1" "--seed 4294967296" "--seed" "--out" "--out="
    "--help=yes" "--threads 0" "--threads 1025" "--threads x" "--threads"
)
mkdir bad
printf 'old picture\n' >bad/existing.svg
for case in "${bad_cases[@]}"; do
    # shellcheck disable=SC2086  # the case is split into its words on purpose
    (cd bad && "$program" --out fresh.svg $case >out.txt 2>err.txt
     echo $? >status.txt
     "$program" --out existing.svg $case >/dev/null 2>&1)
    expect "'$case' exits 2" same "$(cat bad/status.txt)" 2
    expect "'$case' prints one line on standard error" \
        same "$(wc -l <bad/err.txt) $(grep -c '^spiral_plot: ' bad/err.txt)" "1 1"
    expect "'$case' prints nothing on standard output" same "$(cat bad/out.txt)" ""
    expect "'$case' writes nothing" [ ! -e bad/fresh.svg ]
    expect "'$case' leaves an existing file untouched" same "$(cat bad/existing.svg)" "old picture"
    expect "'$case' leaves no temporary file" \
        same "$(listing bad)" "err.txt existing.svg out.txt status.txt "
    rm -f bad/fresh.svg
done
expect "the unknown option is named" same "$(cd bad && "$program" --grid 5 --colour red 2>&1)" \
    "spiral_plot: unknown option '--colour' (try --help)"
expect "a range error names the limits" same "$(cd bad && "$program" --classes 13 2>&1)" \
    "spiral_plot: --classes must be from 1 to 12, not 13"
for row in "0|spiral_plot: --threads must be from 1 to 1024, not 0" \
    "1025|spiral_plot: --threads must be from 1 to 1024, not 1025" \
    "x|spiral_plot: --threads needs a whole number, not 'x'"; do
    expect "--threads ${row%%|*} is refused as spiral_train refuses it" \
        same "$(cd bad && "$program" --threads "${row%%|*}" 2>&1)" "${row#*|}"
done

# Failed writes: status 1, one line, and neither the target nor a temporary file left behind.
mkdir fails fails/folder
(cd fails && "$program" --seed 1 --out missing/x.svg >/dev/null 2>err.txt; echo $? >status.txt)
expect "a missing folder exits 1" same "$(cat fails/status.txt)" 1
expect "a missing folder prints one line" same "$(wc -l <fails/err.txt)" 1
(cd fails && "$program" --seed 1 --out folder >/dev/null 2>err.txt; echo $? >status.txt)
expect "a folder as the target exits 1" same "$(cat fails/status.txt)" 1
expect "a folder as the target is left empty" same "$(ls -A fails/folder)" ""
expect "no temporary file beside the target" same "$(listing fails)" "err.txt folder status.txt "

# --help: the options on standard output, status 0, nothing written.
mkdir help
(cd help && "$program" --help >../help.out 2>../help.err; echo $? >../help.status)
expect "--help exits 0" same "$(cat help.status)" 0
expect "--help is silent on standard error" same "$(cat help.err)" ""
for option in --seed --points --classes --grid --out --threads --help; do
    expect "--help describes $option" grep -q -- "^  $option " help.out
done
expect "--help writes no file" same "$(ls -A help)" ""
"$program" --help >/dev/full 2>full.err
expect "--help to a full disk exits 1 and says so" same "$? $(cat full.err)" \
    "1 spiral_plot: cannot write to standard output: No space left on device"


# --out naming the --model file, under any spelling, is a bad command line: status 2, one line,
# the model as it was.
mkdir clash
cp "$here/spiral_model.safetensors" clash/m.safetensors
ln -s m.safetensors clash/link
for out in m.safetensors ./m.safetensors ../clash/m.safetensors link; do
    (cd clash && "$program" --model m.safetensors --out "$out" >out.txt 2>err.txt; echo $? >status.txt)
    expect "--out $out exits 2" same "$(cat clash/status.txt) $(cat clash/out.txt)" "2 "
    expect "--out $out is named" same "$(cat clash/err.txt)" \
        "spiral_plot: --out and --model name the same file"
    expect "--out $out leaves the model as it was" \
        cmp -s clash/m.safetensors "$here/spiral_model.safetensors"
done
expect "and writes nothing" same "$(listing clash)" "err.txt link m.safetensors out.txt status.txt "

# A target that is not a regular file is refused; an existing one keeps its mode.
mkfifo clash/fifo
"$program" --seed 1 --out clash/fifo >/dev/null 2>clash/err.txt
expect "a fifo as --out exits 1" same "$?" 1
expect "it is named" same "$(cat clash/err.txt)" "spiral_plot: cannot replace 'clash/fifo': not a regular file"
expect "the fifo is still a fifo" [ -p clash/fifo ]
printf 'old picture\n' >clash/private.svg
chmod 640 clash/private.svg
"$program" --seed 1 --grid 2 --out clash/private.svg >/dev/null 2>&1
expect "the mode is kept" same "$(stat -c %a clash/private.svg)" 640

# Standard output that fails before the picture is written (the accuracy line) leaves the old
# picture; a closed pipe is the same failure, not a silent death.
printf 'old picture\n' >clash/out.svg
(cd clash && "$program" --model m.safetensors --grid 2 --out out.svg >/dev/full 2>err.txt
 echo $? >status.txt)
expect "a full standard output exits 1" same "$(cat clash/status.txt)" 1
expect "it says so" same "$(cat clash/err.txt)" \
    "spiral_plot: cannot write to standard output: No space left on device"
expect "and keeps the old picture" same "$(cat clash/out.svg)" "old picture"

# The grid is computed a batch of rows at a time: the largest grid fits in 60 MB of address
# space. What does not fit (the text of 1,200,000 points in 150 MB) is one line and status 1.
if asan "$program"; then
    echo "skipped under AddressSanitizer: the ulimit -v cases"
else
    # The runtime's own count, lowered without a word: an OMP_NUM_THREADS of the caller's that
    # does not fit would be said on standard error.
    (ulimit -v 60000; unset OMP_NUM_THREADS
     "$program" --seed 1 --grid 2000 --out clash/big.svg >/dev/null 2>clash/err.txt
     echo $? >clash/status.txt)
    expect "--grid 2000 in 60 MB exits 0" same "$(cat clash/status.txt) $(cat clash/err.txt)" "0 "
    (ulimit -v 150000; unset OMP_NUM_THREADS; "$program" --seed 1 --points 100000 --classes 12 --grid 2 \
         --out clash/huge.svg >clash/out.txt 2>clash/err.txt; echo $? >clash/status.txt)
    expect "running out of memory exits 1" same "$(cat clash/status.txt) $(cat clash/out.txt)" "1 "
    expect "with one line" same "$(cat clash/err.txt)" "spiral_plot: not enough memory"
    expect "and writes nothing" [ ! -e clash/huge.svg ]
fi
OMP_NUM_THREADS=1 "$program" --seed 4 --grid 1100 --out one.svg >/dev/null 2>&1
"$program" --seed 4 --grid 1100 --out many.svg >/dev/null 2>&1
expect "a grid of several batches draws the same bytes at any thread count" cmp -s one.svg many.svg


# SIGTERM the moment a temporary shows beside the target, while 29 MB are written: nothing
# may be left but the complete picture or none. Where the temporary has no name until it is
# complete there is nothing to see, and the run ends normally.
mkdir interrupted
(cd interrupted && exec "$program" --seed 1 --points 30000 --classes 12 --grid 20 --out p.svg \
     >/dev/null 2>&1) &
pid=$!
while kill -0 "$pid" 2>/dev/null && [ -z "$(ls interrupted | grep -v '^p\.svg$')" ]; do sleep 0.01; done
kill -s TERM "$pid" 2>/dev/null
wait "$pid"
status=$?
expect "an interrupted write leaves no temporary" same "$(listing interrupted | sed 's/^p\.svg //')" ""
expect "the picture is whole or absent (status $status)" \
    bash -c '[ ! -e interrupted/p.svg ] || tail -n 1 interrupted/p.svg | grep -qx "</svg>"'

report
