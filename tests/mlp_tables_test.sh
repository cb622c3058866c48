#!/usr/bin/env bash
# mlp on tables as they come: text categories, gaps in every spelling, ids, semicolons and tabs, a
# numeric target of many values, arguments swapped, a picture or a table given for a model. Each
# file has its outcome: where mlp trains, the same predictions as the table encoded by hand (the
# same seed draws the same split, weights and shuffles, so equal inputs give equal bytes); where
# it refuses, its exact line and status. Then the pictures, parsed: page widths, value ticks.
set -u
mlp=$1
plot=$2
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
header() { LC_ALL=C head -c 65536 "$1" | tr -c '[:print:]' ' '; }  # the model's header, roughly
matches() { [[ $1 =~ $2 ]] || { echo "  '$1' does not match '$2'"; return 1; }; }

# 150 rows on a lattice, every value a multiple of 1/4 (exact in a float, so sums and medians are
# exact too): an id, two numbers, a colour by row, a class by region and colour.
# text.csv  id,x1,color,x2,kind            the table as it comes
# hand.csv  x1,color=blue,...,x2,kind       the colour one-hot encoded by hand, no id
# plain.csv x1,color,x2,kind                without the id
# semi.csv, tab.csv                         text.csv at ';' and at tabs
# gaps.csv                                  x2 missing as "", NA, ? and NaN in some rows
# valid.csv                                 other rows, for --validation, gaps as well
awk 'BEGIN {
    split("blue green red", colours, " ")
    print "id,x1,color,x2,kind" >"text.csv"
    print "x1,color=blue,color=green,color=red,x2,kind" >"hand.csv"
    print "x1,color,x2,kind" >"plain.csv"
    print "id;x1;color;x2;kind" >"semi.csv"
    print "id\tx1\tcolor\tx2\tkind" >"tab.csv"
    print "x1,color,x2,kind" >"gaps.csv"
    print "x1,color,x2,kind" >"valid.csv"
    for (i = 0; i < 190; ++i) {
        x1 = (i * 37 % 101) / 4 - 12.5; x2 = (i * 53 % 97) / 4 - 12
        c = i % 3 + 1
        k = x1 + x2 > 2 ? "hi" : (c == 3 ? "red-lo" : "lo")
        gap = i % 10 == 3 ? "" : i % 10 == 5 ? "NA" : i % 10 == 7 ? "?" : i % 20 == 9 ? "NaN" : x2
        if (i >= 150) { printf "%g,%s,%s,%s\n", x1, colours[c], gap, k >"valid.csv"; continue }
        printf "%d,%g,%s,%g,%s\n", 1000 + i, x1, colours[c], x2, k >"text.csv"
        printf "%g,%d,%d,%d,%g,%s\n", x1, c == 1, c == 2, c == 3, x2, k >"hand.csv"
        printf "%g,%s,%g,%s\n", x1, colours[c], x2, k >"plain.csv"
        printf "%d;%g;%s;%g;%s\n", 1000 + i, x1, colours[c], x2, k >"semi.csv"
        printf "%d\t%g\t%s\t%g\t%s\n", 1000 + i, x1, colours[c], x2, k >"tab.csv"
        printf "%g,%s,%s,%s\n", x1, colours[c], gap, k >"gaps.csv"
    }
}'
small=(--epochs 20 --every 0 --layers 8 --batch-size 16 --learning-rate 0.01 --seed 5)
# train NAME TABLE OPTIONS...: trains NAME.safetensors, predicts TABLE into NAME.pred.
train() {
    local name=$1 table=$2
    shift 2
    OMP_NUM_THREADS=1 "$mlp" train "$@" "${small[@]}" --save "$name.safetensors" >"$name.out" 2>&1 &&
        "$mlp" predict "$name.safetensors" "$table" >"$name.pred" 2>"$name.err"
}

# ---- The reference: the table encoded by hand ----
expect "the hand-encoded table trains" train hand hand.csv hand.csv --target kind
expect "and predicts every row" same "$(wc -l <hand.pred)" 151

# ---- Tables that train: each gives the reference's predictions ----
train_cases=(
    "categorical|text.csv|text.csv --target kind --ignore id --categorical color"
    "auto|text.csv|text.csv --target kind --ignore id --categorical auto"
    "features|text.csv|text.csv --target kind --features x1,color,x2 --categorical color"
    "no_id|plain.csv|plain.csv --target kind --categorical auto"
    "semicolons|semi.csv|semi.csv --target kind --ignore id --categorical color"
    "semicolons_named|semi.csv|semi.csv --target kind --ignore id --categorical color --delimiter ;"
    "tabs|tab.csv|tab.csv --target kind --ignore id --categorical color"
    "tabs_named|tab.csv|tab.csv --target kind --ignore id --categorical color --delimiter tab"
)
for case in "${train_cases[@]}"; do
    IFS='|' read -r name table args <<<"$case"
    # shellcheck disable=SC2086  # the options are split into words on purpose
    expect "$name: trains and predicts" train "$name" "$table" $args
    expect "$name: the hand-encoded table's predictions" cmp -s "$name.pred" hand.pred
done
expect "the model keeps the encoded names, the columns and the categories" \
    grep -qF '"categories":"{\"color\":[\"blue\",\"green\",\"red\"]}","classes"' \
    <(header categorical.safetensors)
expect "and the columns it came from" \
    grep -qF '"columns":"[\"x1\",\"color\",\"x2\"]"' <(header categorical.safetensors)
expect "the features are named COLUMN=CATEGORY" \
    grep -qF '"features":"[\"x1\",\"color=blue\",\"color=green\",\"color=red\",\"x2\"]"' \
    <(header categorical.safetensors)
expect "the data line counts the encoded features" \
    grep -qx "data text.csv: 150 rows, 5 features, target 'kind' with 3 classes" categorical.out
"$mlp" predict categorical.safetensors semi.csv >semi_predicted.csv 2>/dev/null
expect "predict finds the delimiter too" cmp -s semi_predicted.csv hand.pred

# ---- Gaps: filled with the training rows' value, in training and in prediction ----
# The fill of each kind, from gaps.csv's x2 values that are there (valid.csv's never count):
# 150 rows less 53 gaps, so the median is the 49th of 97.
gap='$3 == "" || $3 == "NA" || $3 == "?" || $3 == "NaN"'
awk -F, "NR > 1 && !($gap) { print \$3 }" gaps.csv | sort -g >present.txt
median=$(awk '{ v[NR] = $1 }
              END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }' present.txt)
mean=$(awk '{ s += $1 } END { printf "%.17g", s / NR }' present.txt)
filled() {  # filled VALUE FILE: FILE with its gaps in x2 replaced by VALUE
    awk -F, -v OFS=, -v fill="$1" "NR > 1 && ($gap) { \$3 = fill } 1" "$2"
}
for how in median mean zero; do
    value=$([ "$how" = median ] && echo "$median" || { [ "$how" = mean ] && echo "$mean" || echo 0; })
    filled "$value" gaps.csv >"gaps_$how.csv"
    filled "$value" valid.csv >"valid_$how.csv"
    expect "--missing $how: the hand-filled tables train" \
        train "hand_$how" "gaps_$how.csv" "gaps_$how.csv" --target kind --categorical color \
        --validation "valid_$how.csv"
    expect "--missing $how: the tables with gaps train" \
        train "$how" gaps.csv gaps.csv --target kind --categorical color --missing "$how" \
        --validation valid.csv
    expect "--missing $how: the same predictions, the gaps filled in prediction too" \
        cmp -s "$how.pred" "hand_$how.pred"
done
# 53 gaps in gaps.csv (15 each of "", NA and ?, 8 NaN) and 14 in valid.csv.
expect "a line counts the filled cells" \
    grep -qx "filled 67 missing values in 1 column with the training rows' median" median.out
expect "the model names its fill" grep -qF '"missing":"median"' <(header median.safetensors)
expect "and holds it, one value per feature" \
    grep -qE '"input\.fill":\{"data_offsets":\[[0-9]+,[0-9]+\],"dtype":"F32","shape":\[5\]\}' \
    <(header median.safetensors)

# ---- Categories the model never saw: all zeros and a count, or refused with --strict ----
# Lines 5, 55 and 105 purple; the same table one-hot encoded by hand, purple all zeros.
awk -F, -v OFS=, 'NR % 50 == 5 { $2 = "purple" } 1' plain.csv >unseen.csv
awk -F, -v OFS=, '
    NR == 1 { $2 = "color=blue,color=green,color=red" }
    NR > 1 { c = $2; $2 = (c == "blue") "," (c == "green") "," (c == "red") } 1' \
    unseen.csv >unseen_hand.csv
"$mlp" predict categorical.safetensors unseen.csv >unseen.pred 2>unseen.err
expect "an unseen category is predicted" same "$?" 0
"$mlp" predict hand.safetensors unseen_hand.csv >unseen_hand.pred 2>/dev/null
expect "as all zeros" cmp -s unseen.pred unseen_hand.pred
expect "and counted on standard error, before the figures" \
    same "$(head -n 1 unseen.err)" \
    "mlp: unseen.csv: column 'color': 3 cells of a category the model was not trained on, encoded as all zeros (--strict refuses them)"

# ---- Tables refused: the exact line, the status ----
awk 'BEGIN { print "a,b,progression"; for (i = 0; i < 60; ++i) print i % 7 "," i % 5 "," 25 + i * 3 }' >counts.csv
awk 'BEGIN { print "a,b,y"; for (i = 0; i < 60; ++i) print i % 7 "," i % 5 "," (i % 4) / 2 }' >halves.csv
awk 'BEGIN { print "a,b,y"; for (i = 0; i < 60; ++i) print i % 7 "," i % 5 "," i % 20 }' >twenty.csv
refused_cases=(
    "2|train counts.csv --target progression|counts.csv: the target 'progression' holds 60 distinct numbers: give --task regress to fit its value or --task classify to take each as a class"
    "2|train halves.csv --target y|halves.csv: the target 'y' holds 4 distinct numbers, not all whole: give --task regress to fit its value or --task classify to take each as a class"
    "1|train semi.csv --target kind --delimiter ,|semi.csv: no column 'kind'; the header splits into 5 columns at ';' — try --delimiter ';'"
    "1|train tab.csv --target kind --delimiter ;|tab.csv: no column 'kind'; the header splits into 5 columns at tab — try --delimiter tab"
    "1|train text.csv --target kind|text.csv:2: column 'color': not a number: \"blue\""
    "1|train gaps.csv --target kind --categorical color|gaps.csv:5: column 'x2': not a number: \"\""
    "1|train text.csv --target kind --features x1,colour|text.csv: no column 'colour'"
    "1|train text.csv --target kind --ignore id,color --categorical color|text.csv: the categorical column 'color' is not among the features"
    "1|train text.csv --target kind --features kind,x1|text.csv: the target 'kind' is among the features"
    "1|predict categorical.safetensors unseen.csv --strict|unseen.csv:5: column 'color': category 'purple' is not one of the model's"
    "1|predict categorical.safetensors text.csv --delimiter tab|text.csv: no column 'x1'; the header splits into 5 columns at ',' — try --delimiter ','"
    "2|predict text.csv categorical.safetensors|'text.csv' is not a model file (it starts like text) and 'categorical.safetensors' is one: the model comes first (mlp predict categorical.safetensors text.csv)"
    "1|predict text.csv plain.csv|load_model: 'text.csv': not a model file (it starts like text)"
    "2|predict categorical.safetensors categorical.safetensors|'categorical.safetensors' is a model file, not a table: the table comes after the model (mlp predict MODEL DATA.csv)"
    "2|train text.csv --target kind --features x1,,x2|--features needs names between its commas, not 'x1,,x2'"
    "2|train text.csv --target kind --missing guess|--missing must be refuse, mean, median or zero, not 'guess'"
    "2|train text.csv --target kind --delimiter :|--delimiter must be ',', ';', tab or auto, not ':'"
    "2|train --images x --labels y --categorical auto|--categorical is for a table, not --images"
    "2|train text.csv --target kind --class-names fashion-mnist|--class-names names the classes of --plot; give --plot too"
    "2|predict categorical.safetensors plain.csv --class-names fashion-mnist|--class-names names the classes of --plot; give --plot too"
    "2|train plain.csv --target kind --categorical color --plot names.txt --class-names names.txt|--plot and --class-names name the same file"
    "2|predict categorical.safetensors plain.csv --plot ./names.txt --class-names names.txt|--plot and --class-names name the same file"
)
for case in "${refused_cases[@]}"; do
    IFS='|' read -r status args message <<<"$case"
    # shellcheck disable=SC2086
    "$mlp" $args >out.txt 2>err.txt
    expect "$args exits $status" same "$?" "$status"
    expect "$args: its line" same "$(cat err.txt)" "mlp: $message"
    expect "$args: nothing on standard output" same "$(cat out.txt)" ""
done
OMP_NUM_THREADS=1 "$mlp" train counts.csv --target progression --task regress "${small[@]}" >/dev/null 2>&1
expect "the many-valued target trains with --task regress" same "$?" 0
OMP_NUM_THREADS=1 "$mlp" train twenty.csv --target y "${small[@]}" >twenty.out 2>&1
expect "20 whole numbers are classes, as before" grep -q "target 'y' with 20 classes" twenty.out

# A format-2 model is named as mlp's to spiral_plot.
"$plot" --model categorical.safetensors --out p.svg >out.txt 2>err.txt
expect "spiral_plot refuses an mlp model" same "$?" 1
expect "and says what it is and what draws it" same "$(cat err.txt)" \
    "spiral_plot: 'categorical.safetensors' is an mlp model (format 2), not a spiral_train one: mlp predict runs it, and mlp train --plot draws its training"

# ---- The pictures, parsed ----
svg_value() { xmllint --xpath "$2" "$1" 2>/dev/null; }
# The panels' value ticks in document order, one "panel value" line each: a panel's ticks rise.
ticks() {
    grep -o 'class="tick-y"[^>]*>[^<]*<' "$1" | sed 's/.*>\([^<]*\)</\1/' |
        awk 'NR > 1 && $1 + 0 < last { ++panel } { last = $1 + 0; print panel + 0, $1 }'
}
# Every panel: 4 to 8 ticks, evenly spaced by 1, 2 or 5 times a power of ten.
nice_ticks() {
    ticks "$1" | awk '
        { n[$1]++; v[$1, n[$1]] = $2 }
        function fault(p, what) { print "  panel " p ": " what; bad = 1 }
        END {
            for (p in n) {
                if (n[p] < 4 || n[p] > 8) { fault(p, n[p] " ticks"); continue }
                step = v[p, 2] - v[p, 1]
                for (k = 3; k <= n[p]; ++k)
                    if ((v[p, k] - v[p, k - 1] - step) ^ 2 > 1e-12 * step ^ 2) fault(p, "uneven")
                m = step  # its first digits: 1, 2 or 5
                while (m >= 10) m /= 10
                while (m < 1 - 1e-9) m *= 10
                if ((m - 1) ^ 2 > 1e-9 && (m - 2) ^ 2 > 1e-9 && (m - 5) ^ 2 > 1e-9) fault(p, "step " step)
            }
            exit bad
        }'
}
# Each panel's curves' height in pixels over the panel's (250): the axis fits the values, so
# they fill a good part of it instead of a flat line at one end.
curve_share() {
    grep -o 'class="[a-z]*-[a-z]*" fill="none"[^>]*points="[^"]*"' "$1" |
        sed 's/.*class="[a-z]*-\([a-z]*\)".*points="\([^"]*\)"/\1 \2/' |
        awk '{
            if (!($1 in lo)) { lo[$1] = 1e9; hi[$1] = -1e9 }
            for (i = 2; i <= NF; ++i) {
                split($i, xy, ",")
                lo[$1] = xy[2] < lo[$1] ? xy[2] : lo[$1]; hi[$1] = xy[2] > hi[$1] ? xy[2] : hi[$1]
            }
        }
        END { for (p in lo) printf "%s %.2f\n", p, (hi[p] - lo[p]) / 250 }'
}
# The regression: a target in the thousands (a loss of millions) and a long subtitle.
awk 'BEGIN {
    print "x1,x2,y"
    for (i = 0; i < 200; ++i) {
        x1 = (i * 37 % 101) / 10; x2 = (i * 53 % 97) / 10; print x1 "," x2 "," 3000 + 400 * x1 - 90 * x2
    }
}' >wide.csv
OMP_NUM_THREADS=1 "$mlp" train wide.csv --target y --task regress --seed 1 --epochs 60 --every 0 \
    --layers 64,64,64,64,64,64 --learning-rate 0.01 --validation-split 0.2 --l2 0 \
    --plot wide.svg >/dev/null 2>&1
subtitle=$(svg_value wide.svg "string((//*[local-name()='text'])[2])")
width=$(svg_value wide.svg "string(/*/@width)")
expect "the regression picture is well-formed" xmllint --noout wide.svg
expect "its subtitle is whole" matches "$subtitle" '; validation mae [0-9.e+-]+$'
# DejaVu Sans at 13 px: a digit is 8.3 px, a comma or a space 4.1, a letter 3.6 to 10.9; such
# a line averages more than 6 px a character. The page that cut it was 5 px a character.
expect "its page is as wide as the subtitle (${#subtitle} characters, $width px)" \
    test "$width" -ge $((72 + ${#subtitle} * 6))
expect "its value axes have nice ticks" nice_ticks wide.svg
expect "its curves fill their panels" \
    awk '$2 < 0.4 { print "  " $0; bad = 1 } END { exit bad || NR != 2 }' <(curve_share wide.svg)
expect "the loss is labelled in thousands or millions" grep -qE 'class="tick-y"[^>]*>[0-9.]+[kM]<' wide.svg
# The classification: accuracies high and close together, class names from a file.
printf 'high\nlow\nlow, red\n' >names.txt
OMP_NUM_THREADS=1 "$mlp" train plain.csv --target kind --categorical color --seed 2 --epochs 60 \
    --every 0 --layers 16 --learning-rate 0.01 --plot classes.svg --class-names names.txt >/dev/null 2>&1
expect "the classification picture is well-formed" xmllint --noout classes.svg
expect "its value axes have nice ticks" nice_ticks classes.svg
expect "its curves fill their panels" \
    awk '$2 < 0.4 { print "  " $0; bad = 1 } END { exit bad || NR != 2 }' <(curve_share classes.svg)
expect "the matrix names its classes from the file" \
    same "$(grep -c '>low, red</text>' classes.svg)" 2
expect "the page holds the matrix" test "$(svg_value classes.svg "string(/*/@width)")" -ge 980
printf 'one\ntwo\n' >two.txt
"$mlp" train plain.csv --target kind --categorical color --epochs 1 --plot x.svg --class-names two.txt >out.txt 2>err.txt
expect "a names file must name every class" same "$? $(cat err.txt)" "1 mlp: two.txt: 2 names for the 3 classes"
# predict names its matrix as train does, from the same file, refused on the same count.
"$mlp" predict categorical.safetensors plain.csv --plot predicted.svg --class-names names.txt \
    >/dev/null 2>&1
expect "predict's matrix names its classes from the file" \
    same "$(grep -c '>low, red</text>' predicted.svg)" 2
expect "and its predictions keep the model's" grep -qx 'prediction,hi,lo,red-lo' \
    <("$mlp" predict categorical.safetensors plain.csv --plot p2.svg --class-names names.txt 2>/dev/null)
"$mlp" predict categorical.safetensors plain.csv --plot y.svg --class-names two.txt >out.txt 2>err.txt
expect "predict's names file must name every class too" \
    same "$? $(cat err.txt) $(cat out.txt)" "1 mlp: two.txt: 2 names for the 3 classes "
expect "and nothing is drawn" test ! -e y.svg
# A long name (12 W, 142.4 px at 12 px) moves the turned "true class" left of its start, and
# the matrix right with the page, so the label's glyphs (12 px, left of its x) stay on the page,
# right of the curves' panels (72 to 432) in train's. Turned at 60 degrees above the matrix, the
# name's glyphs reach 12 + 0.866 x 142.4 px up: "predicted class" (descenders 3 px) stays above
# them, and the caption on the page.
printf 'WWWWWWWWWWWW\nlo\nred-lo\n' >wide_names.txt
"$mlp" predict categorical.safetensors plain.csv --plot wide_names.svg --class-names wide_names.txt \
    >/dev/null 2>&1
OMP_NUM_THREADS=1 "$mlp" train plain.csv --target kind --categorical color --seed 2 --epochs 1 \
    --every 0 --plot wide_train.svg --class-names wide_names.txt >/dev/null 2>&1
for page in "wide_names.svg 12" "wide_train.svg 432"; do
    read -r svg clear <<<"$page"
    label_x=$(svg_value "$svg" "string(//*[local-name()='text'][.='true class']/@x)")
    row_x=$(svg_value "$svg" "string(//*[local-name()='text'][.='WWWWWWWWWWWW'][@text-anchor='end']/@x)")
    expect "$svg: the label ($label_x) is left of the longest row name's start ($row_x - 142.4)" \
        awk -v l="$label_x" -v r="$row_x" 'BEGIN { exit !(l != "" && r != "" && l < r - 142.4) }'
    expect "$svg: and its glyphs right of $clear" test "$((label_x - 12))" -ge "$clear"
    top=$(svg_value "$svg" "string(//*[local-name()='rect'][@fill='none'][@width='360'][@height='360']/@y)")
    heading_y=$(svg_value "$svg" "string(//*[local-name()='text'][.='predicted class']/@y)")
    expect "$svg: 'predicted class' ($heading_y) is above the column names (top $top)" \
        awk -v h="$heading_y" -v t="$top" 'BEGIN { exit !(h != "" && t != "" && h + 3 <= t - 12 - 0.866 * 142.4) }'
    caption_y=$(svg_value "$svg" "string((//*[local-name()='text'])[last()]/@y)")
    expect "$svg: the caption ($caption_y) is on the page" \
        test "$caption_y" -le "$(($(svg_value "$svg" "string(/*/@height)") - 8))"
done
"$mlp" train plain.csv --target kind --categorical color --epochs 1 --plot x.svg \
    --class-names fashion-mnist >out.txt 2>err.txt
expect "fashion-mnist names label values only" \
    same "$? $(cat err.txt)" "1 mlp: --class-names fashion-mnist names the labels 0 to 9, not 'hi'"
# Ten label values as IDX images: Fashion-MNIST's names on the matrix.
bytes() { for b in "$@"; do printf "\\$(printf '%03o' "$b")"; done; }
{
    bytes 0 0 8 3 0 0 0 20 0 0 0 2 0 0 0 2
    for i in $(seq 0 19); do bytes $((i % 10 * 25)) $((i % 10 * 5)) 7 $((250 - i % 10 * 25)); done
} >images.idx
{ bytes 0 0 8 1 0 0 0 20; for i in $(seq 0 19); do bytes $((i % 10)); done; } >labels.idx
OMP_NUM_THREADS=1 "$mlp" train --images images.idx --labels labels.idx --epochs 3 --every 0 \
    --validation-split 0 --plot fashion.svg --class-names fashion-mnist >/dev/null 2>&1
expect "fashion-mnist names the ten labels" \
    same "$(grep -c -e '>T-shirt/top</text>' -e '>Ankle boot</text>' fashion.svg)" 4

report
