// The paint report to the shell goes here.
