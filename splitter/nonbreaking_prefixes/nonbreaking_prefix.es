# Nonbreaking prefixes for Spanish: words that end in a period without ending
# a sentence. One prefix a line; "#NUMERIC_ONLY#" after a prefix makes it
# nonbreaking only before a number. Lines starting with "#" are comments.
# Written for this project from common abbreviations; see also Wiktionary's
# Categoría:ES:Abreviaturas (CC BY-SA 4.0).

# Mayúsculas sueltas
A
B
C
D
E
F
G
H
I
J
K
L
M
N
O
P
Q
R
S
T
U
V
W
X
Y
Z

# Tratamientos
Sr
Sra
Srta
Sres
Sras
D
Dña
Dr
Dra
Lic
Ing
Prof
Arq
Excmo
Excma
Ilmo
Ilma
Ud
Uds
Vd
Vds
Fr
Sto
Sta

# Abreviaturas comunes
aprox
art
av
avda
etc
ej
pág
págs
tel
vol
cía
dcha
izq

# Meses
ene
feb
mar
abr
jun
jul
ago
sep
sept
oct
nov
dic

# Solo delante de números
núm #NUMERIC_ONLY#
No #NUMERIC_ONLY#
nº #NUMERIC_ONLY#
p #NUMERIC_ONLY#
pp #NUMERIC_ONLY#
cap #NUMERIC_ONLY#
