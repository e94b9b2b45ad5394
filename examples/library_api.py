"""A small library API that serves its own OpenAPI document at /openapi.json.

It is the example upstream for korvaxis-mcp: run it, point KORVAXIS_API_URL at it, and the
server offers its operations to an MCP client.

    /usr/bin/python3 examples/library_api.py [--port 8787] [--version 2]

Version 2 of the app (--version 2) changes the API a little: listBooks gains a "since" query
parameter and the deleteLoan operation is gone. The end-to-end tests use it to show that a changed
document refreshes loaded tools.
"""

import argparse
import enum
from typing import Dict, List, Optional

import uvicorn
from fastapi import Body, FastAPI, Query
from fastapi.responses import JSONResponse
from pydantic import BaseModel, Field


class Genre(str, enum.Enum):
    fiction = "fiction"
    science = "science"
    history = "history"
    poetry = "poetry"


class Author(BaseModel):
    name: str = Field(..., description="Full name")
    born: Optional[int] = Field(None, description="Year of birth")


class BookIn(BaseModel):
    title: str = Field(..., description="Title of the book")
    genre: Genre = Field(..., description="Shelf the book goes on")
    year: int = Field(..., description="Year of publication")
    authors: List[Author] = Field(default_factory=list, description="Who wrote it")
    subtitle: Optional[str] = Field(None, description="Subtitle, if any")

    class Config:
        # Describe the optional subtitle the way newer schema generators do: a string or null.
        @staticmethod
        def schema_extra(schema, model):
            schema["properties"]["subtitle"] = {
                "title": "Subtitle",
                "description": "Subtitle, if any",
                "anyOf": [{"type": "string"}, {"type": "null"}],
            }


class Book(BookIn):
    id: int = Field(..., description="Book id")
    available: bool = Field(True, description="Whether a copy can be lent")


class LoanIn(BaseModel):
    book_id: int = Field(..., description="Id of the book to lend")
    member: str = Field(..., description="Member name")
    days: int = Field(14, description="Loan period in days")


class Loan(LoanIn):
    id: int


class ApiError(BaseModel):
    code: str
    message: str
    suggestion: Optional[str] = None


class Problem(Exception):
    def __init__(self, status: int, code: str, message: str, suggestion: Optional[str] = None):
        self.status, self.code, self.message, self.suggestion = status, code, message, suggestion


def build_app(version: int) -> FastAPI:
    app = FastAPI(title="Korvaxis Library", version=f"{version}.0.0",
                  description="Books, authors and loans of a small lending library.")
    books: Dict[int, Book] = {}
    loans: Dict[int, Loan] = {}
    counters = {"book": 0, "loan": 0}

    def add_book(data: BookIn) -> Book:
        counters["book"] += 1
        book = Book(id=counters["book"], **data.dict())
        books[book.id] = book
        return book

    add_book(BookIn(title="The Left Hand of Darkness", genre=Genre.fiction, year=1969,
                    authors=[Author(name="Ursula K. Le Guin", born=1929)]))
    add_book(BookIn(title="A Brief History of Time", genre=Genre.science, year=1988,
                    authors=[Author(name="Stephen Hawking", born=1942)]))
    add_book(BookIn(title="The Histories", genre=Genre.history, year=-430,
                    authors=[Author(name="Herodotus")]))

    @app.exception_handler(Problem)
    async def problem_handler(_request, exc: Problem):
        body = {"code": exc.code, "message": exc.message}
        if exc.suggestion:
            body["suggestion"] = exc.suggestion
        return JSONResponse(status_code=exc.status, content=body)

    errors = {404: {"model": ApiError, "description": "Not found"}}

    def find_book(book_id: int) -> Book:
        if book_id not in books:
            raise Problem(404, "BOOK_NOT_FOUND", f"no book with id {book_id}",
                          "call listBooks to see the ids")
        return books[book_id]

    if version >= 2:
        @app.get("/books", tags=["books"], operation_id="listBooks", response_model=List[Book],
                 summary="List books", description="Books on the shelves, optionally filtered.")
        def list_books_v2(genre: Optional[Genre] = Query(None, description="Only this genre"),
                          limit: int = Query(10, description="At most this many"),
                          since: Optional[int] = Query(None, description="Only books published since this year"),
                          ids: Optional[List[int]] = Query(None, description="Only the books with these ids")):
            found = [b for b in books.values() if (genre is None or b.genre == genre)
                     and (since is None or b.year >= since) and (ids is None or b.id in ids)]
            return found[:limit]
    else:
        @app.get("/books", tags=["books"], operation_id="listBooks", response_model=List[Book],
                 summary="List books", description="Books on the shelves, optionally filtered.")
        def list_books(genre: Optional[Genre] = Query(None, description="Only this genre"),
                       limit: int = Query(10, description="At most this many"),
                       ids: Optional[List[int]] = Query(None, description="Only the books with these ids")):
            found = [b for b in books.values() if (genre is None or b.genre == genre)
                     and (ids is None or b.id in ids)]
            return found[:limit]

    @app.post("/books", tags=["books"], operation_id="createBook", response_model=Book, status_code=201,
              summary="Add a book")
    def create_book(book: BookIn):
        return add_book(book)

    @app.post("/books/bulk", tags=["books"], operation_id="importBooks", response_model=List[Book],
              status_code=201, summary="Add several books at once")
    def import_books(items: List[BookIn] = Body(..., description="The books to add")):
        return [add_book(b) for b in items]

    @app.get("/books/{book_id}", tags=["books"], operation_id="getBook", response_model=Book,
             responses=errors, summary="Get one book")
    def get_book(book_id: int):
        return find_book(book_id)

    @app.delete("/books/{book_id}", tags=["books"], operation_id="deleteBook", status_code=204,
                responses=errors, summary="Remove a book")
    def delete_book(book_id: int):
        find_book(book_id)
        del books[book_id]

    @app.get("/authors", tags=["authors"], operation_id="listAuthors", response_model=List[Author],
             summary="List authors", description="Everyone who wrote a book on the shelves.")
    def list_authors(q: Optional[str] = Query(None, description="Part of the name")):
        seen: Dict[str, Author] = {}
        for b in books.values():
            for a in b.authors:
                if q is None or q.lower() in a.name.lower():
                    seen[a.name] = a
        return sorted(seen.values(), key=lambda a: a.name)

    @app.post("/loans", tags=["loans"], operation_id="lendBook", response_model=Loan, status_code=201,
              responses={409: {"model": ApiError, "description": "Already lent"}, **errors},
              summary="Lend a book to a member")
    def lend_book(loan: LoanIn):
        book = find_book(loan.book_id)
        if not book.available:
            raise Problem(409, "ALREADY_LENT", f"book {book.id} is already lent",
                          "return it first with deleteLoan")
        counters["loan"] += 1
        created = Loan(id=counters["loan"], **loan.dict())
        loans[created.id] = created
        book.available = False
        return created

    if version < 2:
        @app.delete("/loans/{loan_id}", tags=["loans"], operation_id="deleteLoan", status_code=204,
                    responses=errors, summary="Return a lent book")
        def delete_loan(loan_id: int):
            if loan_id not in loans:
                raise Problem(404, "LOAN_NOT_FOUND", f"no loan with id {loan_id}")
            books[loans.pop(loan_id).book_id].available = True

    @app.get("/health", operation_id="health", summary="Liveness probe")
    def health():
        return {"status": "ok", "version": version}

    return app


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8787)
    parser.add_argument("--version", type=int, default=1, choices=[1, 2])
    args = parser.parse_args()
    uvicorn.run(build_app(args.version), host=args.host, port=args.port, log_level="warning")


if __name__ == "__main__":
    main()
