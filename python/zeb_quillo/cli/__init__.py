"""The command-line program `zeb-quillo`: the group that puts the compiled `run` and `convert`
commands under one program (the console script of the package)."""

import click

from zeb_quillo.cli.commands import convert, run

cli = click.Group(name="zeb-quillo", commands=[run, convert],
                  help="Run Quillo pipeline files and convert them between formats.")
