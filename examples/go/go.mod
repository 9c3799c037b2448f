module example.org/pwp-example

go 1.19
