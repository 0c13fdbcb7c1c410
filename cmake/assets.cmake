# Placeholder until the front-end build is wired: an empty asset table.
