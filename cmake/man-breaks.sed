# help2man output: let troff break a long list of choices in an option's
# heading ("INT:{50,75,110,...}") after each comma, where it cannot otherwise.
/^\\fB\\-/s/\([0-9A-Za-z]\),\([0-9A-Za-z]\)/\1,\\:\2/g
